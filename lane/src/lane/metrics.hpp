// The lane engine's metrics store: counters, gauges and histograms with
// percentiles, behind a small asynchronous interface, and the in-memory store
// that implements it. Shared by reference count; any task.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/json.hpp"
#include "sync/rw_lock.hpp"

namespace uruz::lane {

struct HistogramStats {
  uint64_t count = 0;
  double sum = 0;
  double min = std::numeric_limits<double>::max();
  double max = std::numeric_limits<double>::lowest();
  double mean = 0;
  double p50 = 0;
  double p90 = 0;
  double p95 = 0;
  double p99 = 0;
};

// A copy, unaffected by later changes.
struct MetricsSnapshot {
  std::map<std::string, uint64_t> counters;
  std::map<std::string, double> gauges;
  std::map<std::string, HistogramStats> histograms;
};

// Keys as the field names, in order.
void to_json(OrderedJson& out, const HistogramStats& stats);
void to_json(OrderedJson& out, const MetricsSnapshot& snapshot);

class MetricsBackend {
 public:
  virtual ~MetricsBackend() = default;
  virtual boost::asio::awaitable<void> increment_counter(std::string name, uint64_t amount) = 0;
  virtual boost::asio::awaitable<void> set_gauge(std::string name, double value) = 0;
  virtual boost::asio::awaitable<void> record_histogram(std::string name, double value) = 0;
  // Nothing for a name never written.
  virtual boost::asio::awaitable<std::optional<uint64_t>> get_counter(std::string name) = 0;
  virtual boost::asio::awaitable<std::optional<double>> get_gauge(std::string name) = 0;
  virtual boost::asio::awaitable<std::optional<HistogramStats>> get_histogram_stats(std::string name) = 0;
  virtual boost::asio::awaitable<void> reset() = 0;
  virtual boost::asio::awaitable<MetricsSnapshot> snapshot() = 0;
};

// Every histogram keeps all its values; each recording sorts them again for the
// percentiles (the value at index min(n - 1, floor(n * p)) of the sorted values).
class LocalMetrics final : public MetricsBackend {
 public:
  boost::asio::awaitable<void> increment_counter(std::string name, uint64_t amount) override;
  boost::asio::awaitable<void> set_gauge(std::string name, double value) override;
  boost::asio::awaitable<void> record_histogram(std::string name, double value) override;
  boost::asio::awaitable<std::optional<uint64_t>> get_counter(std::string name) override;
  boost::asio::awaitable<std::optional<double>> get_gauge(std::string name) override;
  boost::asio::awaitable<std::optional<HistogramStats>> get_histogram_stats(std::string name) override;
  boost::asio::awaitable<void> reset() override;
  boost::asio::awaitable<MetricsSnapshot> snapshot() override;

 private:
  struct Histogram {
    std::vector<double> values;
    HistogramStats stats;
  };
  // Taken in this order when more than one is needed.
  RwLock<std::map<std::string, uint64_t>> counters_;
  RwLock<std::map<std::string, double>> gauges_;
  RwLock<std::map<std::string, Histogram>> histograms_;
};

// A handle on one shared metrics store.
class QueueMetrics {
 public:
  explicit QueueMetrics(std::shared_ptr<MetricsBackend> backend) : backend_(std::move(backend)) {}
  // Over a new, empty LocalMetrics.
  static QueueMetrics local();

  const std::shared_ptr<MetricsBackend>& backend() const { return backend_; }
  boost::asio::awaitable<MetricsSnapshot> snapshot() const;

 private:
  std::shared_ptr<MetricsBackend> backend_;
};

}  // namespace uruz::lane
