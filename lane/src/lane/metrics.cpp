/*
 * Keeps counters, gauges and histograms in memory, in three maps with separate access guards, and
 * writes them as JSON. Recording a histogram value recomputes its statistics at once, so reading
 * them is a plain copy. snapshot and reset hold all three maps together and take them in the same
 * order, which keeps them from blocking each other.
 */
#include "lane/metrics.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace uruz::lane {

namespace asio = boost::asio;

void to_json(OrderedJson& out, const HistogramStats& stats) {
  out = OrderedJson::object();
  out["count"] = stats.count;
  out["sum"] = stats.sum;
  out["min"] = stats.min;
  out["max"] = stats.max;
  out["mean"] = stats.mean;
  out["p50"] = stats.p50;
  out["p90"] = stats.p90;
  out["p95"] = stats.p95;
  out["p99"] = stats.p99;
}

void to_json(OrderedJson& out, const MetricsSnapshot& snapshot) {
  out = OrderedJson::object();
  out["counters"] = snapshot.counters;
  out["gauges"] = snapshot.gauges;
  // Starts as an object so that a snapshot without histograms writes {} rather than null.
  OrderedJson histograms = OrderedJson::object();
  for (const auto& [name, stats] : snapshot.histograms) histograms[name] = stats;
  out["histograms"] = std::move(histograms);
}

// A name not seen before starts at 0, so counters need no registration.
asio::awaitable<void> LocalMetrics::increment_counter(std::string name, uint64_t amount) {
  (*counters_.write())[name] += amount;
  co_return;
}

asio::awaitable<void> LocalMetrics::set_gauge(std::string name, double value) {
  (*gauges_.write())[name] = value;
  co_return;
}

asio::awaitable<void> LocalMetrics::record_histogram(std::string name, double value) {
  auto histograms = histograms_.write();
  Histogram& h = (*histograms)[name];
  // Values are kept until reset, because the percentiles are taken from the full set.
  h.values.push_back(value);
  HistogramStats& s = h.stats;
  ++s.count;
  s.sum += value;
  // Not-a-number leaves min and max alone but is counted and added, so the sum and the mean become
  // not-a-number and stay so.
  if (!std::isnan(value)) {
    s.min = std::min(s.min, value);
    s.max = std::max(s.max, value);
  }
  s.mean = s.sum / static_cast<double>(s.count);
  std::vector<double> sorted = h.values;
  // Not-a-number sorts last, so the order stays a strict weak one.
  std::sort(sorted.begin(), sorted.end(),
            [](double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); });
  const size_t n = sorted.size();
  // The index is n * p rounded down. For 10, 20, 30, 40 the p50 index is 2, giving 30, and the p90
  // index is 3.6 cut to 3, giving 40. n is at least 1, as a value was just added, so n - 1 cannot
  // wrap.
  auto at = [&](double p) { return sorted[std::min(n - 1, static_cast<size_t>(static_cast<double>(n) * p))]; };
  s.p50 = at(0.5);
  s.p90 = at(0.9);
  s.p95 = at(0.95);
  s.p99 = at(0.99);
  co_return;
}

asio::awaitable<std::optional<uint64_t>> LocalMetrics::get_counter(std::string name) {
  auto counters = counters_.read();
  auto it = counters->find(name);
  co_return it == counters->end() ? std::nullopt : std::optional<uint64_t>(it->second);
}

asio::awaitable<std::optional<double>> LocalMetrics::get_gauge(std::string name) {
  auto gauges = gauges_.read();
  auto it = gauges->find(name);
  co_return it == gauges->end() ? std::nullopt : std::optional<double>(it->second);
}

asio::awaitable<std::optional<HistogramStats>> LocalMetrics::get_histogram_stats(std::string name) {
  auto histograms = histograms_.read();
  auto it = histograms->find(name);
  // Copies the statistics only, not the recorded values.
  co_return it == histograms->end() ? std::nullopt : std::optional<HistogramStats>(it->second.stats);
}

asio::awaitable<void> LocalMetrics::reset() {
  // All three are held before the first clear, so a snapshot sees the metrics either before the
  // reset or after it, never half cleared.
  auto counters = counters_.write();
  auto gauges = gauges_.write();
  auto histograms = histograms_.write();
  counters->clear();
  gauges->clear();
  histograms->clear();
  co_return;
}

asio::awaitable<MetricsSnapshot> LocalMetrics::snapshot() {
  MetricsSnapshot out;
  {
    auto counters = counters_.read();
    auto gauges = gauges_.read();
    auto histograms = histograms_.read();
    out.counters = *counters;
    out.gauges = *gauges;
    for (const auto& [name, h] : *histograms) out.histograms.emplace(name, h.stats);
  }
  co_return out;
}

// Each call makes its own backend, so metrics from two calls share nothing.
QueueMetrics QueueMetrics::local() { return QueueMetrics(std::make_shared<LocalMetrics>()); }

asio::awaitable<MetricsSnapshot> QueueMetrics::snapshot() const { co_return co_await backend_->snapshot(); }

}  // namespace uruz::lane
