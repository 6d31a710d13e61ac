/*
 * Pins down exact error texts, event keys and payloads, and the delivery rules of the event
 * channel. The first two tests walk tables of cases, so a new error or event kind needs one more
 * row and a larger array size. The third drives one emitter and one receiver step by step, and
 * never waits because it reads with try_recv.
 */
#include <array>

#include <gtest/gtest.h>

#include "lane/error.hpp"
#include "lane/event.hpp"
#include "runtime/runtime.hpp"

namespace uruz::lane {
namespace {

using namespace std::chrono;

TEST(LaneError, DisplaysAndDebugFormsNameWhatFailed) {
  struct Case {
    LaneError error;
    std::string_view display;
    std::string_view debug;
  };
  // Durations print in the largest unit that gives at least 1, with trailing zeros dropped: 1500
  // ms is 1.5s, 2500 µs is 2.5ms and 1001 ns is 1.001µs.
  for (const auto& [error, display, debug] : std::array<Case, 11>{{
           {LaneError::lane_not_found("query"), "Lane not found: query", "LaneNotFound(query)"},
           {LaneError::queue_error("full"), "Queue error: full", "QueueError(full)"},
           {LaneError::config_error("bad"), "Configuration error: bad", "ConfigError(bad)"},
           {LaneError::command_error("exit 1"), "Command execution error: exit 1", "CommandError(exit 1)"},
           {LaneError::timeout(seconds(30)), "Command timed out after 30s", "Timeout(30s)"},
           {LaneError::timeout(milliseconds(100)), "Command timed out after 100ms", "Timeout(100ms)"},
           {LaneError::timeout(milliseconds(1500)), "Command timed out after 1.5s", "Timeout(1.5s)"},
           {LaneError::timeout(microseconds(2500)), "Command timed out after 2.5ms", "Timeout(2.5ms)"},
           {LaneError::timeout(nanoseconds(1001)), "Command timed out after 1.001µs", "Timeout(1.001µs)"},
           {LaneError::shutdown_in_progress(), "Queue is shutting down, not accepting new commands",
            "ShutdownInProgress"},
           {LaneError::other("abc"), "abc", "Other(abc)"},
       }}) {
    EXPECT_EQ(error.what(), display);
    EXPECT_EQ(error.debug_text(), debug);
  }
  // The ends of that scale: zero falls to nanoseconds, and a minute stays in seconds and keeps all
  // nine decimals when the last one counts.
  EXPECT_EQ(duration_text(nanoseconds(0)), "0ns");
  EXPECT_EQ(duration_text(seconds(60) + nanoseconds(1)), "60.000000001s");
}

TEST(LaneEvent, CarriesItsKeyAndOnlyItsPayloadKeys) {
  struct Case {
    LaneEvent event;
    std::string_view key;
    Json payload;
  };
  const std::array<Case, 9> cases{{
      {LaneEvent(CommandSubmitted{"q"}), "queue.command.submitted", {{"lane_id", "q"}}},
      {LaneEvent(CommandStarted{"q", "c", "bash"}),
       "queue.command.started",
       {{"lane_id", "q"}, {"command_id", "c"}, {"command_type", "bash"}}},
      {LaneEvent(CommandCompleted{"q", "c"}), "queue.command.completed", {{"lane_id", "q"}, {"command_id", "c"}}},
      {LaneEvent(CommandRetry{"q", "c", 2}),
       "queue.command.retry",
       {{"lane_id", "q"}, {"command_id", "c"}, {"attempt", 2}}},
      {LaneEvent(CommandDeadLettered{"q", "c", "bash"}),
       "queue.command.dead_lettered",
       {{"lane_id", "q"}, {"command_id", "c"}, {"command_type", "bash"}}},
      {LaneEvent(CommandFailed{"q", "c", "boom"}),
       "queue.command.failed",
       {{"lane_id", "q"}, {"command_id", "c"}, {"error", "boom"}}},
      {LaneEvent(CommandTimedOut{"q", "c", "late"}),
       "queue.command.timeout",
       {{"lane_id", "q"}, {"command_id", "c"}, {"error", "late"}}},
      {LaneEvent(LanePressure{"q"}), "queue.lane.pressure", {{"lane_id", "q"}}},
      {LaneEvent(LaneIdle{"q"}), "queue.lane.idle", {{"lane_id", "q"}}},
  }};
  for (const auto& [event, key, payload] : cases) {
    EXPECT_EQ(event.key(), key);
    // Whole objects are compared, so an extra payload key fails as surely as a missing one; the
    // event's key is printed to tell which row failed.
    EXPECT_EQ(event.payload_json(), payload) << key;
  }
}

TEST(EventEmitter, ReceiversSeeOnlyWhatIsEmittedAfterTheySubscribed) {
  EventEmitter emitter(100);
  // With no receiver yet, this event is dropped rather than kept for later, which the empty
  // try_recv below shows.
  emitter.emit(LaneEvent(CommandSubmitted{"before anyone listens"}));
  auto receiver = emitter.subscribe();
  EXPECT_FALSE(receiver.try_recv().has_value());
  emitter.emit(LaneEvent(CommandSubmitted{"a"}));
  auto copy = emitter;  // copies share the channel
  copy.emit(LaneEvent(LaneIdle{"b"}));
  auto first = receiver.try_recv();
  auto second = receiver.try_recv();
  // Stops the test here if either event is missing, since the lines below dereference both.
  ASSERT_TRUE(first && first->is_value() && second && second->is_value());
  EXPECT_EQ(first->value->lane_id(), "a");
  EXPECT_EQ(second->value->key(), "queue.lane.idle");
  // Two events were sent after subscribing, one through each copy, so a third read finds nothing.
  EXPECT_FALSE(receiver.try_recv().has_value());
}

}  // namespace
}  // namespace uruz::lane
