/*
 * Counts each engine's failures in a row and suspends it once they reach the limit; one success
 * clears both count and suspension.
 */
#include "search/health_monitor.hpp"

namespace uruz::search {

HealthMonitor::HealthMonitor(Now now) : now_(std::move(now)) {}

bool HealthMonitor::is_suspended(const std::string& engine) const {
  auto it = records_.find(engine);
  if (it == records_.end() || !it->second.suspended_until) return false;
  // The end moment itself no longer counts as suspended.
  return now_() < *it->second.suspended_until;
}

void HealthMonitor::record_failure(const std::string& engine) {
  EngineHealth& record = records_[engine];
  ++record.consecutive_failures;
  // The count outlasts a suspension, so one more failure after it suspends the engine again at
  // once.
  if (record.consecutive_failures >= max_failures) record.suspended_until = now_() + suspend_duration;
}

void HealthMonitor::record_success(const std::string& engine) {
  EngineHealth& record = records_[engine];
  record.consecutive_failures = 0;
  record.suspended_until.reset();
}

std::optional<EngineHealth> HealthMonitor::health(const std::string& engine) const {
  auto it = records_.find(engine);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

}  // namespace uruz::search
