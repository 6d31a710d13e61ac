// A session's lane queue as the session drives it: submitting commands to a lane,
// choosing per lane whether commands run inside the engine or go to the host,
// completing the commands handed out, and reading statistics, metrics and dead
// letters. The lane-queue subsystem implements it over its lane engine; the session
// holds it (when its options asked for a queue) and the turn loop submits tool
// calls through the ToolCommandQueue part. Shared; any task.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "queue/queue_records.hpp"
#include "queue/session_queue.hpp"

namespace uruz {

using QueueReceiver = runtime::OneshotReceiver<QueueOutcome>;

class SessionLaneQueue : public ToolCommandQueue {
 public:
  // The queue's own identifier (not the session id): the `session_id` of its
  // external tasks and events.
  virtual std::string id() const = 0;

  // Submits under `lane`; the receiver later carries the result or the error text.
  // Never fails itself: a refusal arrives on the receiver.
  virtual boost::asio::awaitable<QueueReceiver> submit(SessionLane lane, std::unique_ptr<SessionCommand> command) = 0;
  // One receiver per command, in order; the lane's handler is read once.
  virtual boost::asio::awaitable<std::vector<QueueReceiver>> submit_batch(
      SessionLane lane, std::vector<std::unique_ptr<SessionCommand>> commands) = 0;
  virtual boost::asio::awaitable<void> set_lane_handler(SessionLane lane, LaneHandlerConfig config) = 0;
  virtual boost::asio::awaitable<std::vector<ExternalTask>> pending_external_tasks() = 0;
  // True when a parked task with `task_id` was found and completed.
  virtual boost::asio::awaitable<bool> complete_external_task(std::string task_id, ExternalTaskResult result) = 0;
  virtual boost::asio::awaitable<SessionQueueStats> stats() = 0;
  // None when the queue keeps no metrics.
  virtual boost::asio::awaitable<std::optional<MetricsSnapshot>> metrics_snapshot() = 0;
  // Oldest first; empty when the queue keeps no dead letters.
  virtual boost::asio::awaitable<std::vector<DeadLetter>> dead_letters() = 0;
};

using SessionLaneQueuePtr = std::shared_ptr<SessionLaneQueue>;

}  // namespace uruz
