// The settings of one lane: concurrency, time-out, retries, rate limit, priority
// boost and pressure threshold. Made from the concurrency bounds, the rest filled by
// the with_ operations. A plain value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "lane/boost.hpp"
#include "lane/retry.hpp"

namespace uruz::lane {

struct RateLimitSetting {
  uint64_t max_operations = 0;
  std::chrono::nanoseconds period{0};
};

struct LaneConfig {
  size_t min_concurrency = 0;                       // reported only
  size_t max_concurrency = 0;                       // commands of the lane that may run at once
  std::optional<std::chrono::nanoseconds> timeout;  // per attempt; none: no limit
  RetryPolicy retry_policy = RetryPolicy::none();
  std::optional<RateLimitSetting> rate_limit;
  std::optional<PriorityBoostConfig> priority_boost;
  std::optional<size_t> pressure_threshold;  // none: no pressure or idle events

  LaneConfig(size_t min, size_t max) : min_concurrency(min), max_concurrency(max) {}

  LaneConfig with_timeout(std::chrono::nanoseconds value) const {
    LaneConfig out = *this;
    out.timeout = value;
    return out;
  }
  LaneConfig with_retry_policy(RetryPolicy value) const {
    LaneConfig out = *this;
    out.retry_policy = value;
    return out;
  }
  LaneConfig with_rate_limit(uint64_t max_operations, std::chrono::nanoseconds period) const {
    LaneConfig out = *this;
    out.rate_limit = RateLimitSetting{max_operations, period};
    return out;
  }
  // Replaces any earlier boost setting.
  LaneConfig with_priority_boost(PriorityBoostConfig value) const {
    LaneConfig out = *this;
    out.priority_boost = std::move(value);
    return out;
  }
  LaneConfig with_pressure_threshold(size_t value) const {
    LaneConfig out = *this;
    out.pressure_threshold = value;
    return out;
  }
};

}  // namespace uruz::lane
