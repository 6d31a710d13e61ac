#include "lane/retry.hpp"

#include <cmath>
#include <limits>

namespace uruz::lane {

std::chrono::nanoseconds RetryPolicy::delay_for_attempt(uint32_t attempt) const {
  using namespace std::chrono;
  if (attempt == 0 || max_retries == 0) return nanoseconds(0);
  const double base = static_cast<double>(duration_cast<milliseconds>(initial_delay).count());
  const double value = base * std::pow(multiplier, static_cast<double>(attempt - 1));
  // Saturating: not-a-number or negative is 0; past what nanoseconds can hold is
  // the cap's business, so clamp before converting.
  constexpr int64_t kMaxWholeMillis = std::numeric_limits<int64_t>::max() / 1000000;
  int64_t millis = 0;
  if (value >= static_cast<double>(kMaxWholeMillis)) millis = kMaxWholeMillis;
  else if (value > 0) millis = static_cast<int64_t>(value);
  return std::min(duration_cast<nanoseconds>(milliseconds(millis)), max_delay);
}

}  // namespace uruz::lane
