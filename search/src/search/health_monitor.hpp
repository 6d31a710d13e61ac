// Per-engine health of the meta-search: consecutive failures and a suspension that
// keeps a failing engine out of searches for a while. Reading whether an engine is
// suspended never changes a record. Not thread-safe: `Search` keeps it behind its
// mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace uruz::search {

struct EngineHealth {
  uint32_t consecutive_failures = 0;
  std::optional<std::chrono::steady_clock::time_point> suspended_until;
};

class HealthMonitor {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Now = std::function<TimePoint()>;

  // A suspension of 60 seconds after 3 consecutive failures; `now` reads the
  // monotonic clock (tests give their own).
  explicit HealthMonitor(Now now = &std::chrono::steady_clock::now);

  // Whether the engine's suspension has not run out yet; false for an engine
  // without a record or without a suspension.
  bool is_suspended(const std::string& engine) const;
  // One more consecutive failure; from `max_failures` on each one suspends the
  // engine until `suspend_duration` from now.
  void record_failure(const std::string& engine);
  // Clears the failure count and any suspension.
  void record_success(const std::string& engine);

  // The engine's record, if it has one.
  std::optional<EngineHealth> health(const std::string& engine) const;

  std::chrono::steady_clock::duration suspend_duration = std::chrono::seconds(60);
  uint32_t max_failures = 3;

 private:
  Now now_;
  std::map<std::string, EngineHealth> records_;
};

}  // namespace uruz::search
