// The orchestrator's table of sub-agents, its limits, lookups and waits, and the
// event streams of its handles (sub-agents run the placeholder run here).
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orchestrator_fixture.hpp"
#include "runtime/join_handle.hpp"
#include "utc_time.hpp"

namespace uruz {
namespace {

using namespace uruz::testing;
using E = OrchestratorEvent;
using runtime::block_on;

// A capacity of zero is refused while the orchestrator is being built, so no spawn is needed to
// see it. failure_of catches CodeError alone: another exception type would escape it and fail the
// test, and no exception would give "" and fail the comparison.
TEST(AgentOrchestrator, RefusesAControlBufferOfZero) {
  OrchestratorConfig config;
  config.control_buffer = 0;
  EXPECT_EQ(failure_of([&] { AgentOrchestrator::make(config); }), "control buffer must be greater than 0");
}

// Ids are numbered per orchestrator and shared by both ways of spawning, so a SubAgentConfig and
// then an AgentSlot give 1 and 2.
TEST(AgentOrchestrator, IdsCountFromOneAndAStreamStartsWithTheStart) {
  auto orchestrator = AgentOrchestrator::new_memory();
  auto config = SubAgentConfig::make("explore", "look");
  config.description = "looker";
  config.parent_id = "parent-7";
  auto first = block_on(orchestrator->spawn_subagent(config));
  auto second = block_on(orchestrator->spawn(AgentSlot::make("plan", "think")));
  EXPECT_EQ(first.id, "subagent-1");
  EXPECT_EQ(second.id, "subagent-2");

  // Opened after both spawns, yet the start must still come first: a new stream replays the
  // sub-agent's history before it follows live events.
  auto stream = first.events();
  auto events = read_until_completed(stream);
  // An assertion, not an expectation, because front() on an empty vector is undefined behaviour.
  ASSERT_FALSE(events.empty());
  const auto* started = events.front().get<E::SubAgentStarted>();
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->id, "subagent-1");
  EXPECT_EQ(started->agent_type, "explore");
  EXPECT_EQ(started->description, "looker");
  EXPECT_EQ(started->parent_id, "parent-7");
  // Comparing the JSON forms checks every serialised field of the config at once, and a mismatch
  // prints readably.
  EXPECT_EQ(Json(started->config), Json(config));
  // Only this sub-agent's events reach its stream.
  for (const auto& e : events) EXPECT_EQ(e.id(), "subagent-1") << brief(e);
  // The second sub-agent was not waited for above. Its run ends here, before the orchestrator
  // leaves scope.
  block_on(orchestrator->wait_all());
}

// Two rules are checked together: a refused spawn leaves the id counter alone, and an ended
// sub-agent frees its place under the limit while its entry stays in the table.
TEST(AgentOrchestrator, LimitRefusesWithoutTakingAnIdAndCountsOnlyActive) {
  auto orchestrator = AgentOrchestrator::new_memory();
  std::vector<SubAgentHandle> handles;
  // Fills the table exactly to its limit of 50. This relies on the placeholder run lasting at
  // least a second, so that the first ones are still active when the last is spawned.
  for (int i = 0; i < 50; ++i)
    handles.push_back(block_on(orchestrator->spawn_subagent(SubAgentConfig::make("general", "p"))));
  EXPECT_EQ(failure_of([&] { block_on(orchestrator->spawn_subagent(SubAgentConfig::make("general", "p"))); }),
            "Maximum concurrent subagents (50) reached");
  EXPECT_EQ(block_on(orchestrator->active_count()), 50u);

  // The cancel is just a signal to the run. Waiting on the handle afterwards makes sure the state
  // is final; without that wait the next spawn could still find 50 active and be refused.
  block_on(orchestrator->cancel_subagent("subagent-1"));
  EXPECT_EQ(failure_of([&] { block_on(handles[0].wait()); }), "SubAgent was cancelled");
  // The handle's state is exact: the finished one no longer counts.
  auto next = block_on(orchestrator->spawn_subagent(SubAgentConfig::make("general", "p")));
  // 51 and not 52: fifty spawns took 1 to 50, and the refused one took no number.
  EXPECT_EQ(next.id, "subagent-51");

  auto listed = block_on(orchestrator->list_subagents());
  // Fifty first spawns plus the one after the cancel. The cancelled entry is still listed, so this
  // count differs from active_count.
  EXPECT_EQ(listed.size(), 51u);
  // Found by id, so the test does not depend on the order of the list.
  auto first = std::find_if(listed.begin(), listed.end(), [](const auto& i) { return i.id == "subagent-1"; });
  ASSERT_NE(first, listed.end());
  EXPECT_EQ(first->state, "Cancelled");
  EXPECT_EQ(block_on(orchestrator->get_all_states()).at("subagent-1"), SubAgentState::cancelled());
  // Activities are given for active sub-agents, so the cancelled one is absent although the two
  // calls above still report its state.
  auto activities = block_on(orchestrator->get_active_activities());
  EXPECT_EQ(activities.count("subagent-1"), 0u);
  EXPECT_EQ(activities.count("subagent-51"), 1u);
  block_on(orchestrator->wait_all());
  EXPECT_EQ(block_on(orchestrator->active_count()), 0u);
}

// wait() must derive its outcome from the final state alone. Completed returns its output even
// when its success flag is false; Cancelled and Error throw.
TEST(AgentOrchestrator, WaitGivesTheOutcomeOfTheFinalState) {
  struct Case {
    SubAgentState state;
    std::string output, failure;
  };
  for (const auto& c : std::vector<Case>{
           {SubAgentState::completed(false, "partial"), "partial", ""},
           {SubAgentState::completed(true, "all"), "all", ""},
           {SubAgentState::cancelled(), "", "SubAgent was cancelled"},
           {SubAgentState::error("boom"), "", "SubAgent error: boom"},
       }) {
    // The handle is put together by hand around a state that is already final, with no run behind
    // it. A wait() that needed a further event or state change would hang here.
    auto log = std::make_shared<SubAgentEventLog>(runtime::broadcast<OrchestratorEvent>(4).first);
    SubAgentHandle handle(SubAgentConfig::make("general", "p"), "subagent-9", runtime::channel<ControlSignal>(1).first,
                          log, std::make_shared<SubAgentStateCell>(c.state),
                          std::make_shared<SubAgentActivityCell>(SubAgentActivity::idle()), nullptr);
    // Fresh for each case, so a case that throws leaves it empty, as the table expects.
    std::string output;
    EXPECT_EQ(failure_of([&] { output = block_on(handle.wait()); }), c.failure) << c.state.to_text();
    EXPECT_EQ(output, c.output) << c.state.to_text();
  }
}

TEST(AgentOrchestrator, UnknownIdsAndEndedSubAgents) {
  auto orchestrator = AgentOrchestrator::new_memory();
  // With an empty table there is nothing to wait for, and the call must return instead of
  // blocking.
  block_on(orchestrator->wait_all());
  // For an unknown id, sending a signal throws, while the queries that follow answer with no
  // value, an empty list or false.
  EXPECT_EQ(failure_of([&] { block_on(orchestrator->pause_subagent("subagent-7")); }),
            "SubAgent 'subagent-7' not found");
  EXPECT_FALSE(block_on(orchestrator->get_subagent_info("subagent-7")).has_value());
  EXPECT_TRUE(block_on(orchestrator->pending_external_tasks_for("subagent-7")).empty());
  EXPECT_FALSE(block_on(orchestrator->complete_external_task("subagent-7", "task", ExternalTaskResult{})));

  auto handle = block_on(orchestrator->spawn_subagent(SubAgentConfig::make("general", "p")));
  // Taken between the spawn and the end of the run, so created_at can be at most this value and
  // updated_at, set by later changes, must be above it.
  const uint64_t before = unix_now_ms();
  block_on(handle.wait());
  // Ended: its control channel is closed for the orchestrator and the handle alike.
  EXPECT_EQ(failure_of([&] { block_on(orchestrator->pause_subagent(handle.id)); }),
            "Failed to send control signal: channel closed");
  EXPECT_EQ(failure_of([&] { block_on(handle.cancel()); }), "Failed to send control signal: channel closed");
  // A placeholder sub-agent has no session.
  EXPECT_FALSE(block_on(orchestrator->complete_external_task(handle.id, "task", ExternalTaskResult{})));

  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto info = block_on(orchestrator->get_subagent_info(handle.id));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->agent_type, "general");
  // The raw string needs the delimiter x because the text itself contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(info->state,
            R"x(Completed { success: true, output: "Placeholder result for SubAgent subagent-1 (general)" })x");
  EXPECT_LE(info->created_at, before);
  EXPECT_GT(info->updated_at, before);
  EXPECT_EQ(info->current_activity, SubAgentActivity::idle());
}

// An orchestrator from new_memory has no agent to run a team with, so even a valid slot list is
// refused.
TEST(AgentOrchestrator, RunTeamNeedsAParentAgent) {
  auto orchestrator = AgentOrchestrator::new_memory();
  EXPECT_EQ(failure_of([&] { block_on(orchestrator->run_team("goal", ".", {AgentSlot::make("general", "")})); }),
            "run_team requires a real Agent (use from_agent())");
}

// Guards the seam between replayed history and live events: a reader that subscribes while events
// are being emitted must neither miss one nor get one twice.
TEST(SubAgentEventStream, StreamsOpenedWhileARunEmitsSeeEveryEventOnce) {
  OrchestratorConfig config;
  // Room for the 300 signals and the pause, so the sender need not wait for the run to take them.
  config.control_buffer = 1000;
  auto orchestrator = AgentOrchestrator::make(config);
  auto handle = block_on(orchestrator->spawn_subagent(SubAgentConfig::make("general", "p")));

  // Signals from one task make events fast while readers subscribe from others.
  auto flood = [handle]() -> asio::awaitable<void> {
    // Each signal carries its own number, so the events of two signals differ in text and a lost
    // or repeated one shows in the comparison.
    for (uint64_t i = 0; i < 300; ++i) {
      auto send = handle.send_control(ControlSignal::adjust_params(i, std::nullopt));
      co_await std::move(send);
      // Thirty pauses of 5 ms stretch the flood to at least 150 ms, so that the earliest readers
      // subscribe in the middle of it.
      if (i % 10 == 0) co_await runtime::sleep(std::chrono::milliseconds(5));
    }
  };
  auto reader = [handle](int delay_ms) -> asio::awaitable<std::vector<std::string>> {
    co_await runtime::sleep(std::chrono::milliseconds(delay_ms));
    auto stream = handle.events();
    std::vector<std::string> out;
    for (;;) {
      auto next = co_await stream.recv();
      if (!next) break;
      out.push_back(to_text(Json(*next)));
      if (next->is<E::SubAgentCompleted>()) break;
    }
    co_return out;
  };
  // Paused while the signals go in, so the run cannot end before the last is sent.
  block_on(handle.pause());
  auto flooding = runtime::spawn_joinable(flood());
  std::vector<runtime::JoinHandle<std::vector<std::string>>> readers;
  // Delays run from 0 to 1170 ms, which spreads the subscriptions over the flood and the resumed
  // run.
  for (int i = 0; i < 40; ++i) readers.push_back(runtime::spawn_joinable(reader(i * 30)));
  ASSERT_TRUE(block_on(flooding.join()).has_value());
  block_on(handle.resume());

  std::vector<std::vector<std::string>> seen;
  for (auto& r : readers) seen.push_back(*block_on(r.join()));
  // Opened once the readers have seen the completion, so this reference comes from the history
  // alone.
  auto whole = handle.events();
  std::vector<std::string> reference;
  for (const auto& e : read_until_completed(whole)) reference.push_back(to_text(Json(e)));
  // 300 signals with two events each make 600, and the run's own events put the total above that.
  // Staying under the history limit matters as much: past it, late readers would lose the oldest
  // events and the lists would differ.
  ASSERT_GT(reference.size(), 600u);
  ASSERT_LT(reference.size(), kSubAgentHistoryLimit);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], reference) << "reader " << i;
}

}  // namespace
}  // namespace uruz
