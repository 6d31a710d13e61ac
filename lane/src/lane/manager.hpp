// The lane engine's face: a builder collects lane definitions, the dead-letter
// size, storage, metrics and alerts, and builds a QueueManager over a command queue
// with every lane registered. The manager starts the scheduler, accepts
// submissions and reports lane status. Any task.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lane/alerts.hpp"
#include "lane/config.hpp"
#include "lane/metrics.hpp"
#include "lane/queue.hpp"

namespace uruz::lane {

class Storage;

class QueueManager {
 public:
  QueueManager(std::shared_ptr<CommandQueue> queue, std::optional<QueueMetrics> metrics,
               std::shared_ptr<AlertManager> alerts)
      : queue_(std::move(queue)), metrics_(std::move(metrics)), alerts_(std::move(alerts)) {}

  // Starts the scheduler ("Starting queue scheduler"); a second call does nothing.
  void start();
  // Counts the submission for telemetry, then submits to the queue; throws its
  // LaneError (ShutdownInProgress, LaneNotFound). `cancel` as in CommandQueue::submit.
  boost::asio::awaitable<OutcomeReceiver> submit(std::string lane_id, std::unique_ptr<Command> command,
                                                 std::optional<runtime::CancellationToken> cancel = std::nullopt);
  boost::asio::awaitable<std::map<std::string, LaneStatus>> stats();

  const std::shared_ptr<CommandQueue>& queue() const { return queue_; }
  const std::optional<QueueMetrics>& metrics() const { return metrics_; }
  const std::shared_ptr<AlertManager>& alerts() const { return alerts_; }

 private:
  std::shared_ptr<CommandQueue> queue_;
  std::optional<QueueMetrics> metrics_;
  std::shared_ptr<AlertManager> alerts_;
};

class QueueManagerBuilder {
 public:
  explicit QueueManagerBuilder(EventEmitter events) : events_(std::move(events)) {}

  // A second lane with the same id replaces the first.
  QueueManagerBuilder& with_lane(std::string id, LaneConfig config, uint8_t priority);
  QueueManagerBuilder& with_dlq(size_t max_size);
  QueueManagerBuilder& with_storage(std::shared_ptr<Storage> storage);
  QueueManagerBuilder& with_metrics(QueueMetrics metrics);
  QueueManagerBuilder& with_alerts(std::shared_ptr<AlertManager> alerts);

  // Builds the queue and registers every lane (sharing the storage, when given).
  // The builder may be dropped once the build has begun.
  boost::asio::awaitable<std::shared_ptr<QueueManager>> build();

 private:
  EventEmitter events_;
  std::map<std::string, std::pair<LaneConfig, uint8_t>> lanes_;
  std::optional<size_t> dlq_size_;
  std::shared_ptr<Storage> storage_;
  std::optional<QueueMetrics> metrics_;
  std::shared_ptr<AlertManager> alerts_;
};

}  // namespace uruz::lane
