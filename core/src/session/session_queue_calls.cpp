// The session's calls on its lane queue and external tasks. A session without a
// queue gives fixed answers; only the two submits report it as an error.
#include "error.hpp"
#include "session/agent_session.hpp"

namespace uruz {

namespace {
const char* const kNoQueue = "No queue configured on this session";
}

asio::awaitable<QueueReceiver> AgentSession::submit(SessionLane lane, std::unique_ptr<SessionCommand> command) {
  if (!lane_queue_) throw Error(kNoQueue);
  co_return co_await lane_queue_->submit(lane, std::move(command));
}

asio::awaitable<std::vector<QueueReceiver>> AgentSession::submit_batch(
    SessionLane lane, std::vector<std::unique_ptr<SessionCommand>> commands) {
  if (!lane_queue_) throw Error(kNoQueue);
  co_return co_await lane_queue_->submit_batch(lane, std::move(commands));
}

asio::awaitable<void> AgentSession::set_lane_handler(SessionLane lane, LaneHandlerConfig config) {
  if (lane_queue_) co_await lane_queue_->set_lane_handler(lane, config);
}

asio::awaitable<std::vector<ExternalTask>> AgentSession::pending_external_tasks() {
  if (!lane_queue_) co_return std::vector<ExternalTask>{};
  co_return co_await lane_queue_->pending_external_tasks();
}

asio::awaitable<bool> AgentSession::complete_external_task(std::string task_id, ExternalTaskResult result) {
  if (!lane_queue_) co_return false;
  co_return co_await lane_queue_->complete_external_task(std::move(task_id), std::move(result));
}

asio::awaitable<SessionQueueStats> AgentSession::queue_stats() {
  if (!lane_queue_) co_return SessionQueueStats{};
  co_return co_await lane_queue_->stats();
}

asio::awaitable<std::optional<MetricsSnapshot>> AgentSession::queue_metrics() {
  if (!lane_queue_) co_return std::nullopt;
  co_return co_await lane_queue_->metrics_snapshot();
}

asio::awaitable<std::vector<DeadLetter>> AgentSession::dead_letters() {
  if (!lane_queue_) co_return std::vector<DeadLetter>{};
  co_return co_await lane_queue_->dead_letters();
}

}  // namespace uruz
