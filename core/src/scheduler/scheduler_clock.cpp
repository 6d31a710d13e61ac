/*
 * Hands every caller the same stateless steady clock, created on the first call; initialisation of
 * the function-local static is thread-safe.
 */
#include "scheduler/scheduler_clock.hpp"

namespace uruz {

namespace {
class SteadySchedulerClock final : public SchedulerClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

std::shared_ptr<const SchedulerClock> steady_scheduler_clock() {
  static const auto clock = std::make_shared<const SteadySchedulerClock>();
  return clock;
}

}  // namespace uruz
