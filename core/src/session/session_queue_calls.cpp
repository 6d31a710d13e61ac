#include "error.hpp"
#include "session/agent_session.hpp"

namespace uruz {

namespace {
[[noreturn]] void not_built() { throw CodeError::internal(Error("not built yet")); }
}  // namespace

asio::awaitable<QueueReceiver> AgentSession::submit(SessionLane, std::unique_ptr<SessionCommand>) { not_built(); }
asio::awaitable<std::vector<QueueReceiver>> AgentSession::submit_batch(SessionLane,
                                                                       std::vector<std::unique_ptr<SessionCommand>>) {
  not_built();
}
asio::awaitable<void> AgentSession::set_lane_handler(SessionLane, LaneHandlerConfig) { not_built(); }
asio::awaitable<std::vector<ExternalTask>> AgentSession::pending_external_tasks() { not_built(); }
asio::awaitable<bool> AgentSession::complete_external_task(std::string, ExternalTaskResult) { not_built(); }
asio::awaitable<SessionQueueStats> AgentSession::queue_stats() { not_built(); }
asio::awaitable<std::optional<MetricsSnapshot>> AgentSession::queue_metrics() { not_built(); }
asio::awaitable<std::vector<DeadLetter>> AgentSession::dead_letters() { not_built(); }

}  // namespace uruz
