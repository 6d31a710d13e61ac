// What the command queue reports while commands move through its lanes: one payload
// record per event kind, stamped with the time it was made, and the emitter that
// broadcasts them. Nobody has to listen: an event without a receiver is dropped.
// Events are plain values; the emitter may be used from any task, and copies of it
// share one channel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.hpp"
#include "runtime/broadcast.hpp"
#include "utc_time.hpp"

namespace uruz::lane {

// "queue.command.submitted": a command was accepted and queued.
struct CommandSubmitted {
  std::string lane_id;
};
// "queue.command.started": the scheduler took the command from its lane (each attempt).
struct CommandStarted {
  std::string lane_id;
  std::string command_id;
  std::string command_type;
};
// "queue.command.completed": an attempt succeeded.
struct CommandCompleted {
  std::string lane_id;
  std::string command_id;
};
// "queue.command.retry": an attempt failed and retry number `attempt` (1 for the
// first) is scheduled.
struct CommandRetry {
  std::string lane_id;
  std::string command_id;
  uint32_t attempt = 0;
};
// "queue.command.dead_lettered": a command that failed for good was kept as a dead letter.
struct CommandDeadLettered {
  std::string lane_id;
  std::string command_id;
  std::string command_type;
};
// "queue.command.failed": the last allowed attempt failed (other than by time-out).
struct CommandFailed {
  std::string lane_id;
  std::string command_id;
  std::string error;
};
// "queue.command.timeout": the last allowed attempt ran out of time.
struct CommandTimedOut {
  std::string lane_id;
  std::string command_id;
  std::string error;
};
// "queue.lane.pressure": the lane's pending count reached its pressure threshold.
struct LanePressure {
  std::string lane_id;
};
// "queue.lane.idle": a lane under pressure has no pending command left.
struct LaneIdle {
  std::string lane_id;
};

struct LaneEvent {
  using Payload = std::variant<CommandSubmitted, CommandStarted, CommandCompleted, CommandRetry, CommandDeadLettered,
                               CommandFailed, CommandTimedOut, LanePressure, LaneIdle>;

  // Stamped with the current time.
  explicit LaneEvent(Payload payload);

  Payload payload;
  UtcTime timestamp;

  // "queue.command.submitted", ..., "queue.lane.idle".
  std::string_view key() const;
  const std::string& lane_id() const;
  // The payload as a map: "lane_id", "command_id", "command_type" and "error" as
  // texts, "attempt" as a number; only the keys the kind carries.
  Json payload_json() const;
};

class EventEmitter {
 public:
  // Keeps the last `capacity` events for slow receivers (at least 1).
  explicit EventEmitter(size_t capacity);

  // Hands the event to every current receiver; never waits, never fails.
  void emit(LaneEvent event) const;
  // Receives the events emitted from now on.
  runtime::BroadcastReceiver<LaneEvent> subscribe() const;

 private:
  // Sending takes the channel's own lock.
  mutable runtime::BroadcastSender<LaneEvent> sender_;
};

}  // namespace uruz::lane
