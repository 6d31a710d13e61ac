// A team runner whose members are sessions of a real agent on the scripted
// provider: members are opened from inside runtime tasks, take their settings, and
// work a goal through their sessions.
#include <gtest/gtest.h>

#include "../session/exec_fixture.hpp"
#include "../session/session_fixture.hpp"
#include "agent_teams/team_runner.hpp"
#include "session/team_member_sessions.hpp"
#include "subagent/agent_definition.hpp"

namespace uruz::testing {
namespace {

class TeamSessions : public SessionFixture {};

// Adds the members from a runtime task: opening a session there must await its
// construction, never block the worker thread it runs on.
asio::awaitable<void> add_members(TeamRunner& runner) {
  TeamMemberOptions worker;
  worker.model = "openai/gpt-4o-mini";
  worker.prompt_slots.emplace().role = "You are the careful worker";
  co_await runner.add_lead("general");
  co_await runner.add_worker("general", worker);
  co_await runner.add_reviewer("plan");
}

TEST_F(TeamSessions, MembersWorkAGoalThroughSessionsOfTheAgent) {
  provider().script(
      Json::array({text_reply(R"(Plan: {"tasks": ["count to three", "name a colour"]})"), text_reply("1 2 3"),
                   text_reply("teal"), text_reply("APPROVED: correct"), text_reply("  APPROVED")}));
  TeamRunner runner =
      TeamRunner::with_agent(AgentTeam("crew", TeamConfig{.poll_interval_ms = 5}), member_sessions_of(agent()),
                             workspace.path().string(), std::make_shared<AgentRegistry>());
  runtime::block_on(add_members(runner));
  TeamRunResult result = runtime::block_on(runner.run_until_done("warm up"));

  ASSERT_EQ(result.done_tasks.size(), 2u);
  EXPECT_EQ(result.done_tasks[0].result, "1 2 3");
  EXPECT_EQ(result.done_tasks[1].result, "teal");
  EXPECT_EQ(result.done_tasks[1].assigned_to, "worker-1");
  EXPECT_EQ(result.rounds, 0u);

  auto requests = provider().requests();
  ASSERT_EQ(requests.size(), 5u);
  auto body = [&](size_t i) { return Json::parse(requests[i]["body"].get<std::string>()); };
  EXPECT_NE(body(0)["messages"].back()["content"].get<std::string>().find("Your goal is: warm up"), std::string::npos);
  // The worker's session takes its model and role; the others the agent's default model.
  EXPECT_EQ(body(1)["model"], "gpt-4o-mini");
  EXPECT_NE(body(1)["messages"][0]["content"].get<std::string>().find("You are the careful worker"), std::string::npos);
  EXPECT_EQ(body(0)["model"], "gpt-4o");
  EXPECT_EQ(body(3)["model"], "gpt-4o");
  // A member's session keeps its own history: the worker's second task follows its first.
  Json second = body(2)["messages"];
  EXPECT_EQ(second.back()["content"], "name a colour");
  EXPECT_NE(second.dump().find("count to three"), std::string::npos);
}

TEST_F(TeamSessions, BindAgentOpensASessionForAMemberOfTheTeam) {
  provider().script(Json::array({text_reply(R"({"tasks": []})")}));
  AgentTeam team("crew", TeamConfig{.poll_interval_ms = 5});
  team.add_member("boss", TeamRole::Lead);
  TeamRunner runner(std::move(team));
  auto registry = std::make_shared<AgentRegistry>();
  runtime::block_on(
      runner.bind_agent("boss", member_sessions_of(agent()), workspace.path().string(), "explore", registry));
  TeamRunResult result = runtime::block_on(runner.run_until_done("nothing"));
  EXPECT_TRUE(result.done_tasks.empty());
  ASSERT_EQ(provider().requests().size(), 1u);
}

}  // namespace
}  // namespace uruz::testing
