// Sub-agents of an orchestrator without a parent agent: the placeholder run, its
// control signals, states, events and history.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orchestrator_fixture.hpp"

namespace uruz {
namespace {

using namespace uruz::testing;
using E = OrchestratorEvent;
using runtime::block_on;

// Keeps the state transitions in their order and drops the rest, so tests can compare the path of
// states without listing tool and progress events.
std::vector<std::string> state_changes(const std::vector<OrchestratorEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.is<E::SubAgentStateChanged>()) out.push_back(brief(e));
  return out;
}

// Polls the handle's state until `ready` holds (at most 30 s).
template <class Ready>
bool state_reaches(const SubAgentHandle& handle, Ready ready) {
  // Needed because sending a signal returns before the run has acted on it. The steady clock keeps
  // the deadline unaffected by changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready(handle.state())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The deadline passed without a match. Callers assert on the result, since their later checks
  // make no sense in another state.
  return false;
}

// Pins the whole event sequence of an undisturbed run, together with its result text, duration and
// final activity.
TEST(PlaceholderRun, FiveStepsThenTheResult) {
  auto orchestrator = AgentOrchestrator::new_memory();
  // Taken before the spawn so that the measured time covers the whole run. Just a lower bound is
  // checked, so a slow machine cannot fail it.
  const auto start = std::chrono::steady_clock::now();
  auto handle = block_on(orchestrator->spawn_subagent(SubAgentConfig::make("general", "do it")));
  EXPECT_EQ(block_on(handle.wait()), "Placeholder result for SubAgent subagent-1 (general)");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(handle.state(), SubAgentState::completed(true, "Placeholder result for SubAgent subagent-1 (general)"));
  EXPECT_EQ(block_on(handle.activity()), SubAgentActivity::idle());

  auto stream = handle.events();
  auto events = read_until_completed(stream);
  // 14 events: the start and the first transition, five steps of two events each, then the last
  // transition and the completion. A step reports a tool start but no tool completion, and the
  // final state change comes before the completion event.
  EXPECT_EQ(briefs(events), (std::vector<std::string>{
                                "sub_agent_started",
                                "sub_agent_state_changed Initializing->Running",
                                "tool_execution_started tool-1",
                                "sub_agent_progress 1/5",
                                "tool_execution_started tool-2",
                                "sub_agent_progress 2/5",
                                "tool_execution_started tool-3",
                                "sub_agent_progress 3/5",
                                "tool_execution_started tool-4",
                                "sub_agent_progress 4/5",
                                "tool_execution_started tool-5",
                                "sub_agent_progress 5/5",
                                "sub_agent_state_changed Running->Completed",
                                "sub_agent_completed ok",
                            }));
  // Index 2 is the first step's tool start, after the start event and the change to Running; index
  // 3 is that step's progress.
  const auto* started = events[2].get<E::ToolExecutionStarted>();
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->tool_name, "read");
  EXPECT_EQ(started->args, (Json{{"path", "/tmp/file.txt"}}));
  EXPECT_EQ(events[3].get<E::SubAgentProgress>()->message, "Step 1/5 completed");
  const auto* completed = events.back().get<E::SubAgentCompleted>();
  EXPECT_EQ(completed->output, "Placeholder result for SubAgent subagent-1 (general)");
  EXPECT_GE(completed->duration_ms, 1000u);
  EXPECT_FALSE(completed->token_usage.has_value());
}

// The pause is sent right after the spawn, so it may be waiting in the channel before the run has
// taken its first step.
TEST(PlaceholderRun, PauseBeforeTheStartHoldsUntilResumed) {
  auto orchestrator = AgentOrchestrator::new_memory();
  auto handle = block_on(orchestrator->spawn_subagent(SubAgentConfig::make("general", "p")));
  // A return from this call means the signal was sent, not that it was applied, hence the polling
  // on the next line.
  block_on(orchestrator->pause_subagent(handle.id));
  ASSERT_TRUE(state_reaches(handle, [](const SubAgentState& s) { return s.is<SubAgentState::Paused>(); }));
  // Held between steps, waiting for a signal.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // While paused, the activity names the reason for the wait. It is checked after a delay, so a
  // run that went on with its steps would show another activity by now.
  EXPECT_EQ(block_on(handle.activity()), SubAgentActivity::waiting_for_control("Paused by orchestrator"));
  EXPECT_TRUE(handle.state().is<SubAgentState::Paused>());
  block_on(handle.resume());
  block_on(handle.wait());
  auto stream = handle.events();
  auto events = read_until_completed(stream);
  // However early the pause came, the run enters Running first and is paused from there;
  // Initializing does not lead straight to Paused.
  EXPECT_EQ(state_changes(events), (std::vector<std::string>{
                                       "sub_agent_state_changed Initializing->Running",
                                       "sub_agent_state_changed Running->Paused",
                                       "sub_agent_state_changed Paused->Running",
                                       "sub_agent_state_changed Running->Completed",
                                   }));
}

// The three signals go to a run that was not paused, so none of them has anything to release or to
// stop.
TEST(PlaceholderRun, SignalsWhileRunningAreReportedAndApplied) {
  auto orchestrator = AgentOrchestrator::new_memory();
  auto handle = block_on(orchestrator->spawn_subagent(SubAgentConfig::make("general", "p")));
  // A resume without a pause is not an error: it is reported as a change from Running to Running,
  // which is counted below.
  block_on(handle.resume());
  // Both parameters are absent, and the signal still counts as received and applied.
  block_on(handle.send_control(ControlSignal::adjust_params(std::nullopt, std::nullopt)));
  block_on(handle.send_control(ControlSignal::inject_prompt("more")));
  block_on(handle.wait());
  auto stream = handle.events();
  auto events = briefs(read_until_completed(stream));
  // Returns a count, not a flag, so comparing with 1 catches a doubled event as well as a missing
  // one.
  auto has = [&](const std::string& b) { return std::count(events.begin(), events.end(), b); };
  EXPECT_EQ(has("sub_agent_state_changed Running->Running"), 1);
  for (const char* signal : {"resume", "adjust_params", "inject_prompt"}) {
    EXPECT_EQ(has(std::string("control_signal_received ") + signal), 1) << signal;
    EXPECT_EQ(has(std::string("control_signal_applied ") + signal + " ok"), 1) << signal;
  }
  // Neither changes the state or the run.
  EXPECT_EQ(handle.state().is<SubAgentState::Completed>(), true);
}

// A paused run waits for signals between its steps, so the cancel has to be taken inside that wait
// and must end the run from there.
TEST(PlaceholderRun, CancelWhilePausedEndsCancelledWithOneCompletion) {
  auto orchestrator = AgentOrchestrator::new_memory();
  auto handle = block_on(orchestrator->spawn_subagent(SubAgentConfig::make("general", "p")));
  block_on(handle.pause());
  // Makes sure the run is already held when the cancel goes out, which the expected last
  // transition, from Paused, depends on.
  ASSERT_TRUE(state_reaches(handle, [](const SubAgentState& s) { return s.is<SubAgentState::Paused>(); }));
  block_on(orchestrator->cancel_subagent(handle.id));
  EXPECT_EQ(failure_of([&] { block_on(handle.wait()); }), "SubAgent was cancelled");
  // Gives a run that wrongly carried on the time to overwrite its state; Cancelled has to be still
  // in place afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(handle.state(), SubAgentState::cancelled());

  auto stream = handle.events();
  auto events = read_until_completed(stream);
  auto texts = briefs(events);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "sub_agent_completed failed"), 1);
  EXPECT_EQ(state_changes(events).back(), "sub_agent_state_changed Paused->Cancelled");
  // A cancel is reported as applied with success false, and its reason is in the error field. The
  // same reason then becomes the output of the completion event.
  const auto applied = std::find_if(events.begin(), events.end(),
                                    [](const auto& e) { return brief(e) == "control_signal_applied cancel failed"; });
  // Checked before the iterator is dereferenced on the next line.
  ASSERT_NE(applied, events.end());
  EXPECT_EQ(applied->template get<E::ControlSignalApplied>()->error, "Cancelled by orchestrator");
  EXPECT_EQ(events.back().get<E::SubAgentCompleted>()->output, "Cancelled by orchestrator");
}

// When the history is full the oldest events give way, so a late stream misses the beginning of
// the run but not its end.
TEST(PlaceholderRun, HistoryKeepsTheNewest1024Events) {
  OrchestratorConfig config;
  // Larger than the 600 signals sent below, so they fit in the channel whatever the pace of the
  // run.
  config.control_buffer = 1000;
  auto orchestrator = AgentOrchestrator::make(config);
  auto handle = block_on(orchestrator->spawn_subagent(SubAgentConfig::make("general", "p")));
  // Each signal adds two events; with the run's own 14 that is well past the limit.
  // Paused meanwhile, so the run cannot end before the last is sent.
  block_on(handle.pause());
  // 600 signals give 1200 events, and 14 more from the run make 1214, so at least 190 of the
  // oldest must be dropped to keep 1024.
  for (int i = 0; i < 600; ++i) block_on(handle.send_control(ControlSignal::adjust_params(i, std::nullopt)));
  block_on(handle.resume());
  block_on(handle.wait());
  auto stream = handle.events();
  // Reads until the stream ends or falls quiet instead of stopping at the completion. That way the
  // check on the last event also shows that nothing follows the completion.
  auto events = read_available(stream);
  ASSERT_EQ(events.size(), 1024u);
  // The start was the first event recorded and so among the first to be dropped.
  EXPECT_FALSE(events.front().is<E::SubAgentStarted>());
  EXPECT_TRUE(events.back().is<E::SubAgentCompleted>());
}

}  // namespace
}  // namespace uruz
