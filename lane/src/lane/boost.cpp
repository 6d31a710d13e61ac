/*
 * Turns the time left before a deadline into a lower priority number; steps are added to copies of
 * a configuration, and the calculation relies on their sorted order.
 */
#include "lane/boost.hpp"

#include <algorithm>
#include <cstdint>

namespace uruz::lane {

using namespace std::chrono;

PriorityBoostConfig PriorityBoostConfig::standard(nanoseconds deadline) {
  PriorityBoostConfig config;
  config.deadline = deadline;
  const double d = duration<double>(deadline).count();
  auto at = [](double seconds) { return duration_cast<nanoseconds>(duration<double>(seconds)); };
  return config.with_boost(at(d * 0.75), 1)
      .with_boost(at(d * 0.5), 2)
      .with_boost(at(d * 0.25), 3)
      .with_boost(at(d * 0.1), 4);
}

PriorityBoostConfig PriorityBoostConfig::with_boost(nanoseconds threshold, uint8_t boost) const {
  PriorityBoostConfig out = *this;
  out.boosts.emplace_back(threshold, boost);
  // Among equal thresholds the step added last stays last, so its boost is the one applied.
  std::stable_sort(out.boosts.begin(), out.boosts.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  return out;
}

uint8_t PriorityBooster::calculate_priority(const PriorityBoostConfig& config, uint8_t base, UtcTime created_at,
                                            UtcTime now) {
  if (!config.enabled) return base;
  // Worked out from the time elapsed, held at the bounds of nanoseconds.
  const nanoseconds elapsed = nanoseconds_between(created_at, now);
  // A creation time later than now makes elapsed negative, so the subtraction could overflow; this
  // sum cannot, its terms having opposite signs.
  const bool saturates = elapsed.count() < 0 && config.deadline.count() > INT64_MAX + elapsed.count();
  const nanoseconds remaining = saturates ? nanoseconds::max() : config.deadline - elapsed;
  if (remaining <= nanoseconds(0)) return 0;
  const auto left = duration_cast<milliseconds>(remaining);
  uint8_t boost = 0;
  // The last match wins: with 20 s left of a standard 100 s, thresholds 75, 50 and 25 match,
  // giving boost 3.
  for (const auto& [threshold, step] : config.boosts)
    if (left <= threshold) boost = step;
  return base > boost ? static_cast<uint8_t>(base - boost) : 0;
}

}  // namespace uruz::lane
