// The session's calls on its lane queue and external tasks. A session without a
// queue gives fixed answers; only the two submits report it as an error.
#include "error.hpp"
#include "session/agent_session.hpp"

namespace uruz {

namespace {
// Shared by submit and submit_batch, so both report a session without a queue in the same words.
const char* const kNoQueue = "No queue configured on this session";
}

// Being a coroutine, it throws this error when the caller awaits the result, not at the call
// itself. The command's ownership passes to the queue.
asio::awaitable<QueueReceiver> AgentSession::submit(SessionLane lane, std::unique_ptr<SessionCommand> command) {
  if (!parts_.lane_queue) throw Error(kNoQueue);
  co_return co_await parts_.lane_queue->submit(lane, std::move(command));
}

asio::awaitable<std::vector<QueueReceiver>> AgentSession::submit_batch(
    SessionLane lane, std::vector<std::unique_ptr<SessionCommand>> commands) {
  if (!parts_.lane_queue) throw Error(kNoQueue);
  co_return co_await parts_.lane_queue->submit_batch(lane, std::move(commands));
}

// Without a queue the new handler is dropped silently; nothing is kept for later.
asio::awaitable<void> AgentSession::set_lane_handler(SessionLane lane, LaneHandlerConfig config) {
  if (parts_.lane_queue) co_await parts_.lane_queue->set_lane_handler(lane, config);
}

asio::awaitable<std::vector<ExternalTask>> AgentSession::pending_external_tasks() {
  if (!parts_.lane_queue) co_return std::vector<ExternalTask>{};
  co_return co_await parts_.lane_queue->pending_external_tasks();
}

// False covers two cases a caller cannot tell apart: the session has no queue, or the queue had no
// waiter for that task id.
asio::awaitable<bool> AgentSession::complete_external_task(std::string task_id, ExternalTaskResult result) {
  if (!parts_.lane_queue) co_return false;
  co_return co_await parts_.lane_queue->complete_external_task(std::move(task_id), std::move(result));
}

asio::awaitable<SessionQueueStats> AgentSession::queue_stats() {
  if (!parts_.lane_queue) co_return SessionQueueStats{};
  co_return co_await parts_.lane_queue->stats();
}

// An empty result means either no queue or a queue created with metrics turned off, since the
// queue gives nullopt for that as well.
asio::awaitable<std::optional<MetricsSnapshot>> AgentSession::queue_metrics() {
  if (!parts_.lane_queue) co_return std::nullopt;
  co_return co_await parts_.lane_queue->metrics_snapshot();
}

asio::awaitable<std::vector<DeadLetter>> AgentSession::dead_letters() {
  if (!parts_.lane_queue) co_return std::vector<DeadLetter>{};
  co_return co_await parts_.lane_queue->dead_letters();
}

}  // namespace uruz
