// A session's lane queue over the lane engine: four engine lanes, one per
// SessionLane, the per-lane handler table (run here, hand to the host, or run and
// announce), the table of commands parked for the host, and the read-only
// queries. Built once per session with `create`, then started; shared by every
// user of the session. Any task.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/event.hpp"
#include "lane/config.hpp"
#include "lane/manager.hpp"
#include "queue/session_lane_queue_interface.hpp"
#include "tools/tool_context.hpp"

namespace uruz {

// One engine lane of a session queue: its id, settings and base priority.
struct SessionLaneDefinition {
  SessionLane lane = SessionLane::Control;
  std::string id;
  lane::LaneConfig config{1, 1};
  uint8_t priority = 0;
};

// The four lanes a configuration gives, in the order Control, Query, Execute,
// Generate: ids "control", "query", "skill", "prompt", priorities 1, 2, 4, 5, three
// retries each, the configured time-out; only "prompt" has a rate limit and a boost.
std::vector<SessionLaneDefinition> session_lane_definitions(const SessionQueueConfig& config);
// The engine lane id of `lane`, and back (none for an id not in the table).
std::string_view engine_lane_id(SessionLane lane);
std::optional<SessionLane> session_lane_from_engine_id(std::string_view id);

// The table of commands parked for the host, shared by the queue and its commands.
class ExternalTaskTable;

class EngineSessionLaneQueue final : public SessionLaneQueue {
 public:
  // Builds the manager and the tables; throws Error with the storage's or the
  // engine's text when the storage directory or the manager cannot be made.
  static boost::asio::awaitable<std::shared_ptr<EngineSessionLaneQueue>> create(std::string id,
                                                                                SessionQueueConfig config,
                                                                                AgentEventSender events);

  // Starts the engine's scheduler; commands submitted before wait in their lanes.
  void start();

  std::string id() const override { return id_; }
  boost::asio::awaitable<QueueReceiver> submit(SessionLane lane, std::unique_ptr<SessionCommand> command) override;
  boost::asio::awaitable<std::vector<QueueReceiver>> submit_batch(
      SessionLane lane, std::vector<std::unique_ptr<SessionCommand>> commands) override;
  // A tool call goes to the lane its name picks; on Execute it is not retried
  // (a failed `bash` or `write` must not run again).
  boost::asio::awaitable<QueueReceiver> submit_by_tool(std::string tool_name, std::unique_ptr<SessionCommand> command,
                                                       runtime::CancellationToken cancel) override;
  runtime::BroadcastReceiver<AgentEvent> subscribe_events() override { return events_.subscribe(); }

  LaneHandlerConfig get_lane_handler(SessionLane lane) const;
  boost::asio::awaitable<void> set_lane_handler(SessionLane lane, LaneHandlerConfig config) override;
  boost::asio::awaitable<std::vector<ExternalTask>> pending_external_tasks() override;
  boost::asio::awaitable<bool> complete_external_task(std::string task_id, ExternalTaskResult result) override;
  boost::asio::awaitable<SessionQueueStats> stats() override;
  boost::asio::awaitable<std::optional<MetricsSnapshot>> metrics_snapshot() override;
  boost::asio::awaitable<std::vector<DeadLetter>> dead_letters() override;

  const std::shared_ptr<lane::QueueManager>& manager() const { return manager_; }

 private:
  EngineSessionLaneQueue(std::string id, std::shared_ptr<lane::QueueManager> manager,
                         std::optional<lane::QueueMetrics> metrics, std::map<SessionLane, LaneHandlerConfig> handlers,
                         AgentEventSender events);

  boost::asio::awaitable<QueueReceiver> submit_one(SessionLane lane, LaneHandlerConfig handler,
                                                   std::unique_ptr<SessionCommand> command, bool retried,
                                                   std::optional<runtime::CancellationToken> cancel = std::nullopt);

  const std::string id_;
  const std::shared_ptr<lane::QueueManager> manager_;
  const std::optional<lane::QueueMetrics> metrics_;
  const std::shared_ptr<ExternalTaskTable> external_;
  mutable std::mutex handlers_mutex_;
  std::map<SessionLane, LaneHandlerConfig> handlers_;
  AgentEventSender events_;
  std::atomic<uint64_t> counter_{1};
};

}  // namespace uruz
