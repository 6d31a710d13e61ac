/*
 * Drives a team of three members over one goal and reports which tasks were done and which
 * rejected. execute reads the arguments, builds a team and its runner for this call, and binds one
 * MemberExecutor to each member id. From then on the runner decides which member is prompted, and
 * every prompt comes back here as a child run on the shared task executor. All team state is local
 * to the call, so calls running at once share just that executor.
 */
#include "delegation/run_team_tool.hpp"

#include <fmt/format.h>

#include "agent_teams/team_runner.hpp"
#include "delegation/nested_run.hpp"
#include "error.hpp"
#include "json/json_node.hpp"
#include "json/json_read.hpp"
#include "uuid.hpp"

namespace uruz {

RunTeamParams run_team_params_from_json(const JsonNode& node) {
  using json::Presence;
  // The order of these fields gives the indices used in the switch below, and also the order of
  // values in the array form. A new field needs a place here and a case with the matching number.
  static const json::RecordShape& kShape = *new json::RecordShape{"struct RunTeamParams",
                                                                  {{"goal"},
                                                                   {"lead_agent", Presence::Optional},
                                                                   {"worker_agent", Presence::Optional},
                                                                   {"reviewer_agent", Presence::Optional},
                                                                   {"max_steps", Presence::Optional}}};
  RunTeamParams params;
  // An optional field that is left out keeps the default from RunTeamParams, so lead_agent stays
  // "general" unless it is given.
  json::read_record(node, kShape, [&](size_t field, const JsonNode& value) {
    switch (field) {
      case 0: params.goal = json::read_string(value); break;
      case 1: params.lead_agent = json::read_string(value); break;
      case 2: params.worker_agent = json::read_string(value); break;
      case 3: params.reviewer_agent = json::read_string(value); break;
      case 4: params.max_steps = json::read_optional<uint64_t>(&value, json::read_usize); break;
    }
  });
  return params;
}

Json run_team_params_schema() {
  // The default is written out here and again in RunTeamParams; the two have to change together,
  // or the model is told something other than what runs.
  auto agent = [](const char* role) {
    return Json{{"type", "string"},
                {"description", fmt::format("Optional. Agent type for the {} member. Default: general.", role)},
                {"default", "general"}};
  };
  Json properties{
      {"goal",
       {{"type", "string"},
        {"description",
         "Required. Goal for the team to accomplish. The Lead decomposes it into tasks, Workers execute them, and "
         "the Reviewer approves results."}}},
      {"lead_agent", agent("Lead")},
      {"worker_agent", agent("Worker")},
      {"reviewer_agent", agent("Reviewer")},
      {"max_steps", {{"type", "integer"}, {"description", "Optional. Maximum steps per team member agent."}}}};
  Json example{{"goal", "Fix the failing integration test and explain the root cause."},
               {"lead_agent", "general"},
               {"worker_agent", "explore"},
               {"reviewer_agent", "general"},
               {"max_steps", 6}};
  return Json{{"type", "object"},
              {"additionalProperties", false},
              {"properties", std::move(properties)},
              {"required", Json::array({"goal"})},
              {"examples", Json::array({std::move(example)})}};
}

MemberExecutor::MemberExecutor(std::optional<uint64_t> max_steps, std::string agent, TaskExecutorPtr task_executor,
                               TaskEvents event_sender, std::shared_ptr<const ToolCallGuards> caller)
    : max_steps_(max_steps),
      agent_(std::move(agent)),
      task_executor_(std::move(task_executor)),
      event_sender_(std::move(event_sender)),
      caller_(std::move(caller)) {}

// Starts a separate child run for each prompt and hands over nothing from earlier ones, so
// whatever a member needs to know has to be in the prompt.
asio::awaitable<std::string> MemberExecutor::execute(std::string prompt) {
  TaskParams params;
  params.agent = agent_;
  params.description = "team-member";
  params.prompt = std::move(prompt);
  params.max_steps = max_steps_;
  params.permissive = true;
  auto run = task_executor_->execute(std::move(params), event_sender_, caller_);
  TaskResult result = co_await std::move(run);
  // The success flag is not passed on: the runner receives a failed child's text as an ordinary
  // reply. An exception from the executor does travel up through the runner.
  co_return std::move(result.output);
}

RunTeamTool::RunTeamTool(TaskExecutorPtr executor) : executor_(std::move(executor)) {}

std::string RunTeamTool::name() const { return "run_team"; }

std::string RunTeamTool::description() const {
  return "Run a complex goal through a Lead\u2192Worker\u2192Reviewer team. The Lead decomposes the goal into tasks, "
         "Workers execute them concurrently, and the Reviewer approves or rejects results (with rejected tasks "
         "retried). Use when: the goal has an unknown number of subtasks, results need quality verification, or "
         "tasks may need retry with feedback.";
}

Json RunTeamTool::parameters() const { return run_team_params_schema(); }

asio::awaitable<ToolOutput> RunTeamTool::execute(Json args, ToolContext ctx) {
  RunTeamParams params;
  try {
    params = run_team_params_from_json(JsonNode::from_value(args));
  } catch (const JsonReadError& e) {
    throw Error("Invalid run_team parameters", {e.what()});
  }
  // Checked before the team is built and outside the try blocks below, so the refusal reaches the
  // model in its own words and not under "Team run failed".
  check_nesting_depth(ctx.caller_guards);
  // A new uuid per call keeps the ids of teams running at the same time apart.
  AgentTeam team(fmt::format("team-{}", new_uuid()), TeamConfig{});
  // These ids are repeated in the members table below, which binds an executor to each; a member
  // added here needs an entry there too.
  team.add_member("lead", TeamRole::Lead);
  team.add_member("worker", TeamRole::Worker);
  team.add_member("reviewer", TeamRole::Reviewer);
  TeamRunner runner(std::move(team));
  const TaskEvents events{ctx.agent_event_tx, ctx.run_event_tx};
  // Points at the strings in params, which lives in this coroutine's frame until the call ends.
  // MemberExecutor takes its agent name by value and so does not depend on the table.
  const std::pair<const char*, const std::string*> members[] = {
      {"lead", &params.lead_agent}, {"worker", &params.worker_agent}, {"reviewer", &params.reviewer_agent}};
  for (const auto& [id, agent] : members) {
    try {
      runner.bind_session(
          id, std::make_shared<MemberExecutor>(params.max_steps, *agent, executor_, events, ctx.caller_guards));
    } catch (const std::exception& e) {
      // Names the member in the error, as in "Failed to bind lead session", with the original
      // error kept as the cause.
      throw Error::from(e).context(fmt::format("Failed to bind {} session", id));
    }
  }
  TeamRunResult result;
  try {
    auto run = runner.run_until_done(params.goal);
    result = co_await std::move(run);
  } catch (const boost::system::system_error& e) {
    // operation_aborted is how asio reports a cancelled operation. It is rethrown unchanged so
    // that callers can still tell a cancellation from a team that failed.
    if (e.code() == asio::error::operation_aborted) throw;
    throw Error::from(e).context("Team run failed");
  } catch (const std::exception& e) {
    throw Error::from(e).context("Team run failed");
  }
  // Rejected tasks do not make the call fail; they appear in the summary of a successful output.
  co_return ToolOutput::ok(team_run_summary(result));
}

// Two done tasks and one rejected after three rounds start with "Done: 2, Rejected: 1, Rounds: 3".
// A rejected task is listed by its description alone, even if it holds a result.
std::string team_run_summary(const TeamRunResult& result) {
  std::string content = fmt::format("Team run complete. Done: {}, Rejected: {}, Rounds: {}\n\n",
                                    result.done_tasks.size(), result.rejected_tasks.size(), result.rounds);
  for (const TeamTask& task : result.done_tasks)
    content += fmt::format("[DONE] {}\n  Result: {}\n\n", task.description, task.result.value_or("(no result)"));
  for (const TeamTask& task : result.rejected_tasks) content += fmt::format("[REJECTED] {}\n\n", task.description);
  return content;
}

}  // namespace uruz
