// A scheduler clock that moves only when a test moves it.
#pragma once

#include <chrono>
#include <mutex>

#include "scheduler/scheduler_clock.hpp"

namespace uruz::testing {

class FakeClock final : public SchedulerClock {
 public:
  // Starts well after the clock's epoch so that instants before "now" exist.
  FakeClock() : now_(time_point() + std::chrono::hours(24 * 365)) {}

  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::seconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }

 private:
  mutable std::mutex mutex_;
  time_point now_;
};

}  // namespace uruz::testing
