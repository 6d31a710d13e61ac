#include "lane/rate_limit.hpp"

#include <algorithm>

namespace uruz::lane {

using namespace std::chrono;

TokenBucketLimiter::TokenBucketLimiter(uint64_t capacity, nanoseconds period, runtime::Clock::time_point now)
    : capacity_(capacity),
      rate_(period.count() > 0 ? static_cast<double>(capacity) / duration<double>(period).count() : 0.0),
      tokens_(capacity),
      last_refill_(now) {}

bool TokenBucketLimiter::try_acquire(runtime::Clock::time_point now) {
  {
    std::lock_guard lock(refill_mutex_);
    const double elapsed = now > last_refill_ ? duration<double>(now - last_refill_).count() : 0.0;
    const double earned = elapsed * rate_;
    if (earned >= 1.0) {
      const uint64_t add = earned >= static_cast<double>(capacity_) ? capacity_ : static_cast<uint64_t>(earned);
      uint64_t current = tokens_.load(std::memory_order_acquire);
      while (!tokens_.compare_exchange_weak(current, std::min(capacity_, current + add), std::memory_order_acq_rel)) {
      }
      // The refill instant moves on by the time the whole tokens took to earn, so
      // the fraction of the next one is kept; a bucket filled to the brim keeps none.
      if (add == capacity_ || current + add >= capacity_) last_refill_ = now;
      else last_refill_ += duration_cast<runtime::Clock::duration>(duration<double>(static_cast<double>(add) / rate_));
    }
  }
  uint64_t current = tokens_.load(std::memory_order_acquire);
  while (current > 0) {
    if (tokens_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

RateLimiter RateLimiter::token_bucket(uint64_t max_operations, nanoseconds period, runtime::Clock::time_point now) {
  return RateLimiter(std::make_shared<TokenBucketLimiter>(max_operations, period, now));
}

}  // namespace uruz::lane
