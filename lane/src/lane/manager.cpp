/*
 * Assembles the lane engine and forwards calls to it. The builder only stores settings until
 * build() creates the queue, the lanes and the manager and then registers the lanes one by one;
 * the manager passes starting, submissions and status requests on to the queue.
 */
#include "lane/manager.hpp"

#include <vector>

#include "lane/telemetry.hpp"
#include "log.hpp"

namespace uruz::lane {

namespace asio = boost::asio;

void QueueManager::start() {
  // False leaves without the log line, so a repeated start is silent.
  if (!queue_->start_scheduler()) return;
  log::info("Starting queue scheduler");
}

asio::awaitable<OutcomeReceiver> QueueManager::submit(std::string lane_id, std::unique_ptr<Command> command,
                                                      std::optional<runtime::CancellationToken> cancel) {
  // Must come before the submit, which moves lane_id away. Submissions that the queue then rejects
  // are counted too.
  telemetry::record_submit(lane_id);
  co_return co_await queue_->submit(std::move(lane_id), std::move(command), std::move(cancel));
}

asio::awaitable<std::map<std::string, LaneStatus>> QueueManager::stats() { co_return co_await queue_->status(); }

QueueManagerBuilder& QueueManagerBuilder::with_lane(std::string id, LaneConfig config, uint8_t priority) {
  lanes_.insert_or_assign(std::move(id), std::pair<LaneConfig, uint8_t>(std::move(config), priority));
  return *this;
}

QueueManagerBuilder& QueueManagerBuilder::with_dlq(size_t max_size) {
  // A size of 0 still counts as set; without this call the queue is given no size at all.
  dlq_size_ = max_size;
  return *this;
}

QueueManagerBuilder& QueueManagerBuilder::with_storage(std::shared_ptr<Storage> storage) {
  storage_ = std::move(storage);
  return *this;
}

QueueManagerBuilder& QueueManagerBuilder::with_metrics(QueueMetrics metrics) {
  metrics_ = std::move(metrics);
  return *this;
}

QueueManagerBuilder& QueueManagerBuilder::with_alerts(std::shared_ptr<AlertManager> alerts) {
  alerts_ = std::move(alerts);
  return *this;
}

asio::awaitable<std::shared_ptr<QueueManager>> QueueManagerBuilder::build() {
  // Everything is taken from the builder before the first suspension.
  auto queue = CommandQueue::create(events_, dlq_size_, storage_);
  std::vector<std::shared_ptr<Lane>> lanes;
  // Makes all lanes before any is registered, because a loop over lanes_ that suspended would read
  // from a builder that may be gone.
  for (const auto& [id, lane] : lanes_) lanes.push_back(std::make_shared<Lane>(id, lane.first, lane.second, storage_));
  auto manager = std::make_shared<QueueManager>(queue, metrics_, alerts_);
  for (auto& lane : lanes) co_await queue->register_lane(std::move(lane));
  co_return manager;
}

}  // namespace uruz::lane
