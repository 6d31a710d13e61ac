// Deadline-based priority boosts of a lane: as the lane's oldest pending command
// nears its deadline, the lane's priority number falls (lower is served first).
// Read-only after construction; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "utc_time.hpp"

namespace uruz::lane {

struct PriorityBoostConfig {
  // (threshold, boost), kept sorted by threshold, largest first.
  std::vector<std::pair<std::chrono::nanoseconds, uint8_t>> boosts;
  std::chrono::nanoseconds deadline{0};  // from a command's submission to its deadline
  bool enabled = true;

  // Boosts 1, 2, 3 and 4 from 75%, 50%, 25% and 10% of `deadline` before it.
  static PriorityBoostConfig standard(std::chrono::nanoseconds deadline);
  // Adds a step and sorts the steps by threshold, largest first (stable).
  PriorityBoostConfig with_boost(std::chrono::nanoseconds threshold, uint8_t boost) const;
};

class PriorityBooster {
 public:
  // `base` lowered by the boost of the smallest threshold not below the time left
  // until `created_at` + deadline (floored at 0); 0 once the deadline is reached;
  // `base` when the configuration is disabled.
  static uint8_t calculate_priority(const PriorityBoostConfig& config, uint8_t base, UtcTime created_at,
                                    UtcTime now = UtcTime::now());
};

}  // namespace uruz::lane
