// The monotonic clock a cron scheduler reads its instants from. The scheduler takes
// it as a dependency so that tests can move time by hand. Implementations must be
// safe to call from any thread.
#pragma once

#include <chrono>
#include <memory>

namespace uruz {

class SchedulerClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~SchedulerClock() = default;
  virtual time_point now() const = 0;
};

// The process's steady clock.
std::shared_ptr<const SchedulerClock> steady_scheduler_clock();

}  // namespace uruz
