/*
 * Checks how a run's events are followed and passed on to the caller. A tracking table gains an
 * entry when a tool starts and loses it when the tool ends, is refused or goes to confirmation.
 * The forwarder reads the run's channel, applies each event to that table, adds turn usage to the
 * session totals and sends the event to the caller. It finishes when the run's last sender is
 * gone, so the tests must give their sender away before they join it. A caller that has left must
 * not stop the reading.
 */
#include "session/run_forwarding.hpp"

#include <gtest/gtest.h>

#include "llm/response.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/runtime.hpp"
#include "session/usage_totals.hpp"
#include "utc_time.hpp"

namespace uruz {
namespace {

// Reduces a snapshot to id and tool name, leaving out the start time and run number that the table
// cases don't compare. The ordered map makes the comparison independent of the snapshot's order.
std::map<std::string, std::string> names(RuntimeTracking& tracking) {
  std::map<std::string, std::string> out;
  for (const auto& [id, tool] : runtime::block_on(tracking.snapshot())) out[id] = tool.tool_name;
  return out;
}

// Takes the event by value, so the callers can pass one from a case table and keep their own copy.
void apply(RuntimeTracking& tracking, AgentEvent event, uint64_t run = 1) {
  runtime::block_on(tracking.apply(std::move(event), run));
}

// Each case plays its events in order into an empty table and names what is left. In the
// confirmation case t1 and t2 start, the request removes t1, and the answer does not bring it
// back, so only t2 remains.
TEST(RuntimeTracking, FollowsTheToolEventsOfARun) {
  using Names = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    std::vector<AgentEvent> events;
    Names want;
  };
  std::vector<Case> cases{
      {"start then end",
       {AgentEvent{ToolStartEvent{"t1", "bash"}}, AgentEvent{ToolEndEvent{"t1", "bash", "", 0, {}}}},
       {}},
      {"two starts with one id keep the second",
       {AgentEvent{ToolStartEvent{"t1", "bash"}}, AgentEvent{ToolStartEvent{"t1", "read"}}},
       {{"t1", "read"}}},
      {"confirmation takes a tool off the table",
       {AgentEvent{ToolStartEvent{"t1", "bash"}}, AgentEvent{ToolStartEvent{"t2", "read"}},
        AgentEvent{ConfirmationRequiredEvent{"t1", "bash", Json::object(), 1000}},
        AgentEvent{ConfirmationReceivedEvent{"t1", true, std::nullopt}}},
       {{"t2", "read"}}},
      {"timeouts and refusals remove too",
       {AgentEvent{ToolStartEvent{"t1", "bash"}}, AgentEvent{ToolStartEvent{"t2", "read"}},
        AgentEvent{ConfirmationTimeoutEvent{"t1", "rejected"}},
        AgentEvent{PermissionDeniedEvent{"t2", "read", Json::object(), "no"}}},
       {}},
      {"unknown ids and other kinds change nothing",
       {AgentEvent{ToolStartEvent{"t1", "bash"}}, AgentEvent{PermissionDeniedEvent{"t9", "x", Json::object(), "no"}},
        AgentEvent{TextDeltaEvent{"hi"}}, AgentEvent{TurnEndEvent{1, TokenUsage{}}}},
       {{"t1", "bash"}}},
  };
  for (auto& c : cases) {
    RuntimeTracking tracking;
    for (auto& e : c.events) apply(tracking, e);
    EXPECT_EQ(names(tracking), c.want) << c.name;
  }
}

// Entries carry the number of the run that started them, which lets one run's leftovers be removed
// while another's tools stay listed.
TEST(RuntimeTracking, StampsTheStartTimeAndClearsOneRunAtATime) {
  RuntimeTracking tracking;
  uint64_t before = unix_now_ms();
  apply(tracking, AgentEvent{ToolStartEvent{"a", "bash"}}, 1);
  apply(tracking, AgentEvent{ToolStartEvent{"b", "read"}}, 2);
  auto table = runtime::block_on(tracking.snapshot());
  // Both bounds are inclusive because the whole test step can fit in a single millisecond.
  EXPECT_GE(table.at("a").started_ms, before);
  EXPECT_LE(table.at("a").started_ms, unix_now_ms());
  EXPECT_EQ(table.at("b").run, 2u);

  runtime::block_on(tracking.clear_run(1));
  EXPECT_EQ(names(tracking), (std::map<std::string, std::string>{{"b", "read"}}));
  runtime::block_on(tracking.clear());
  EXPECT_TRUE(names(tracking).empty());
}

// One tool start and two turns go through the forwarder. The results are then read from all its
// outputs: the summary, the caller's channel, the table and the totals.
TEST(ForwardRunEvents, AppliesPassesOnAndAddsUpUsageUntilTheRunsSendersAreGone) {
  auto tracking = std::make_shared<RuntimeTracking>();
  auto totals = std::make_shared<UsageTotals>();
  auto [run_tx, run_rx] = runtime::channel<AgentEvent>(4);
  // The caller's channel is read only after the forwarder has been joined. Its 16 places must
  // therefore hold every event sent, here three, or the join would wait for a reader that never
  // comes.
  auto [caller_tx, caller_rx] = runtime::channel<AgentEvent>(16);
  // Dollars per million tokens: input 2, output 8, cache reads 0.5.
  const ModelPrice price{ModelCost{2.0, 8.0, 0.5, 0.0}, true};
  auto forwarding =
      runtime::spawn_joinable(forward_run_events(std::move(run_rx), tracking, 7, totals, price, std::move(caller_tx)));

  // The sender is a parameter by value, so it is destroyed with the coroutine. That closes the
  // run's channel and is what lets the forwarder finish.
  auto sender = [](runtime::Sender<AgentEvent> tx) -> asio::awaitable<void> {
    std::vector<AgentEvent> events{AgentEvent{ToolStartEvent{"t1", "bash"}},
                                   AgentEvent{TurnEndEvent{1, TokenUsage{10, 5, 15, 3, std::nullopt}}},
                                   AgentEvent{TurnEndEvent{2, TokenUsage{20, 1, 21, std::nullopt, std::nullopt}}}};
    for (auto& e : events) co_await tx.send(std::move(e));
  };
  // This hands over the only sender. A copy kept in the test would leave the channel open and the
  // join below would not return.
  runtime::block_on(sender(std::move(run_tx)));
  auto summary = runtime::block_on(forwarding.join());
  ASSERT_TRUE(summary);
  EXPECT_FALSE(summary->compacted);

  std::vector<std::string> types;
  // The loop ends when the forwarder's sender is gone and the channel is empty, so it collects
  // exactly what was passed on.
  auto drain = [&]() -> asio::awaitable<void> {
    while (auto e = co_await caller_rx.recv()) types.emplace_back(e->type());
  };
  runtime::block_on(drain());
  EXPECT_EQ(types, (std::vector<std::string>{"tool_start", "turn_end", "turn_end"}));
  // No end event was sent for t1, so it is still listed, under the run number 7 given to the
  // forwarder.
  EXPECT_EQ(runtime::block_on(tracking->snapshot()).at("t1").run, 7u);
  TokenUsage total = totals->total();
  EXPECT_EQ(total.prompt_tokens, 30u);
  EXPECT_EQ(total.completion_tokens, 6u);
  EXPECT_EQ(total.total_tokens, 36u);
  // An unset count adds nothing to a set one, so 3 and unset give 3. The cache writes are unset in
  // both turns and stay unset instead of becoming 0.
  EXPECT_EQ(total.cache_read_tokens, 3u);
  EXPECT_FALSE(total.cache_write_tokens);
  // Cache reads are part of the prompt tokens but have their own price, so they are taken out
  // first: 7 at 2, 5 at 8 and 3 at 0.5 give 55.5, the second turn adds 48, and 103.5 over a
  // million is the cost.
  EXPECT_DOUBLE_EQ(totals->cost(), ((10 - 3) * 2.0 + 5 * 8.0 + 3 * 0.5 + 20 * 2.0 + 1 * 8.0) / 1e6);
}

TEST(ForwardRunEvents, KeepsReadingTheRunWhenTheCallerGoesAway) {
  auto tracking = std::make_shared<RuntimeTracking>();
  auto [run_tx, run_rx] = runtime::channel<AgentEvent>(1);
  auto [caller_tx, caller_rx] = runtime::channel<AgentEvent>(1);
  // Closed before the forwarder starts, so already the first event finds no caller.
  caller_rx.close();
  // The totals and the price are optional: with neither given, the forwarder still tracks tools
  // and passes events on.
  auto forwarding = runtime::spawn_joinable(
      forward_run_events(std::move(run_rx), tracking, 1, nullptr, std::nullopt, std::move(caller_tx)));
  // Many more events than both channels hold: the run is never stalled.
  auto sender = [](runtime::Sender<AgentEvent> tx) -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      AgentEvent start = AgentEvent{ToolStartEvent{"t" + std::to_string(i), "bash"}};
      co_await tx.send(std::move(start));
    }
    // Sent last, so the summary's flag shows that the run was read to its end and not just until
    // the first failed send.
    AgentEvent compacted = AgentEvent{ContextCompactedEvent{"s", 40, 10, 0.9f}};
    co_await tx.send(std::move(compacted));
  };
  runtime::block_on(sender(std::move(run_tx)));
  auto summary = runtime::block_on(forwarding.join());
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->compacted);
  EXPECT_EQ(runtime::block_on(tracking->snapshot()).size(), 50u);
}

}  // namespace
}  // namespace uruz
