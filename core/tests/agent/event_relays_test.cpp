// The relays of events sent beside a run: what was sent before the run ended
// still reaches the run's channel, ahead of the run's last event, and each
// relay's rule for falling behind.
#include "agent/event_relays.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loop_fakes.hpp"
#include "runtime/runtime.hpp"

namespace uruz {
namespace {

using runtime::block_on;

using Relay = std::function<asio::awaitable<void>(runtime::BroadcastReceiver<AgentEvent>, runtime::Sender<AgentEvent>,
                                                  runtime::CancellationToken)>;

struct RelayCase {
  std::string name;
  Relay relay;
  // The turns passed on after four sends into a broadcast of room for two.
  std::vector<uint64_t> after_falling_behind;
};

std::vector<RelayCase> relay_cases() {
  return {
      {"queue", relay_queue_events, {}},
      {"tools", relay_tool_events, {3, 4}},
  };
}

// Sends turns `from`..`to` as turn-start events.
void send_turns(runtime::BroadcastSender<AgentEvent>& tx, uint64_t from, uint64_t to) {
  for (uint64_t turn = from; turn <= to; ++turn) tx.send(AgentEvent{TurnStartEvent{turn}});
}

// Runs the relay with the run already ended and returns the turns it passed on.
std::vector<uint64_t> relayed_after_the_end(const Relay& relay, runtime::BroadcastReceiver<AgentEvent> rx) {
  auto [tx, out] = runtime::channel<AgentEvent>(16);
  runtime::CancellationToken stop;
  stop.cancel();
  block_on(relay(std::move(rx), std::move(tx), stop));
  std::vector<uint64_t> turns;
  while (auto event = out.try_recv()) turns.push_back(std::get<TurnStartEvent>(event->payload).turn);
  return turns;
}

TEST(EventRelays, WhatWasSentBeforeTheRunEndedStillReachesTheRun) {
  for (const auto& c : relay_cases()) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = runtime::broadcast<AgentEvent>(16);
    send_turns(tx, 1, 3);
    EXPECT_EQ(relayed_after_the_end(c.relay, std::move(rx)), (std::vector<uint64_t>{1, 2, 3}));
  }
}

TEST(EventRelays, FallingBehindEndsTheQueueRelayAndSkipsForTheTools) {
  for (const auto& c : relay_cases()) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = runtime::broadcast<AgentEvent>(2);
    send_turns(tx, 1, 4);
    EXPECT_EQ(relayed_after_the_end(c.relay, std::move(rx)), c.after_falling_behind);
  }
}

TEST(EventRelays, ARunningRelayPassesEventsOnUntilTheSendersAreGone) {
  for (const auto& c : relay_cases()) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = runtime::broadcast<AgentEvent>(16);
    auto [out_tx, out] = runtime::channel<AgentEvent>(16);
    runtime::CancellationToken stop;
    send_turns(tx, 1, 2);
    tx = {};
    // Not stopped: the relay ends when the broadcast closes.
    block_on(c.relay(std::move(rx), std::move(out_tx), stop));
    std::vector<uint64_t> turns;
    while (auto event = out.try_recv()) turns.push_back(std::get<TurnStartEvent>(event->payload).turn);
    EXPECT_EQ(turns, (std::vector<uint64_t>{1, 2}));
  }
}

}  // namespace
}  // namespace uruz

namespace uruz::testing {
namespace {

// Readers of a run's stream stop at its last event, so what the relays still carry
// must be in the stream before it.
TEST(EventRelays, TheRunsLastEventComesAfterWhatTheQueueAnnounced) {
  LoopFixture f({Step{"", {call("t1", "echo", {{"text", "a"}})}}, Step{"done"}});
  auto queue = std::make_shared<FakeQueue>();
  queue->run_commands = true;
  for (int i = 0; i < 40; ++i)
    queue->before_outcome.push_back(AgentEvent{ExternalTaskCompletedEvent{"t1", "s1", true}});
  f.queue = queue;
  auto out = f.run("x");
  ASSERT_TRUE(out.result) << out.error;
  ASSERT_FALSE(out.events.empty());
  EXPECT_TRUE(std::holds_alternative<AgentEndEvent>(out.events.back().payload)) << out.types().back();
  size_t announced = 0;
  for (const auto& e : out.events) announced += std::holds_alternative<ExternalTaskCompletedEvent>(e.payload);
  EXPECT_EQ(announced, 40u);
}

}  // namespace
}  // namespace uruz::testing
