// How long a failed command waits before its next attempt: exponential back-off
// without jitter, capped. Copied into every queued command; a plain value.
#pragma once

#include <chrono>
#include <cstdint>

namespace uruz::lane {

struct RetryPolicy {
  uint32_t max_retries = 0;  // retries allowed after the first run
  std::chrono::nanoseconds initial_delay{0};
  std::chrono::nanoseconds max_delay{0};
  double multiplier = 1.0;

  // Maximum retries 0, both delays zero, multiplier 1.0.
  static RetryPolicy none() { return {}; }

  // The wait before retry `attempt` (1 for the first): zero for attempt 0 or when no
  // retry is allowed, else the initial delay in whole milliseconds times
  // multiplier^(attempt - 1), truncated to whole milliseconds and capped at max_delay.
  std::chrono::nanoseconds delay_for_attempt(uint32_t attempt) const;
};

}  // namespace uruz::lane
