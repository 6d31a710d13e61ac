// A lane's dispatch rate limit: a token bucket that starts full, refills at
// maximum operations per period and never holds more than the maximum. Refilling
// keeps the fraction of a token earned so far. Any number of threads may ask at
// once; together they are never granted more tokens than the bucket held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "runtime/time.hpp"

namespace uruz::lane {

class TokenBucketLimiter {
 public:
  TokenBucketLimiter(uint64_t capacity, std::chrono::nanoseconds period, runtime::Clock::time_point now);

  // Takes a token if there is one, after refilling for the time since the last refill.
  bool try_acquire(runtime::Clock::time_point now);
  uint64_t tokens() const { return tokens_.load(std::memory_order_acquire); }

 private:
  const uint64_t capacity_;
  const double rate_;  // tokens per second
  std::atomic<uint64_t> tokens_;
  std::mutex refill_mutex_;
  runtime::Clock::time_point last_refill_;
};

class RateLimiter {
 public:
  // `max_operations` per `period`: capacity `max_operations`, refilled at
  // max_operations / period tokens a second.
  static RateLimiter token_bucket(uint64_t max_operations, std::chrono::nanoseconds period,
                                  runtime::Clock::time_point now = runtime::Clock::now());

  // Whether one more operation may go now.
  bool try_acquire(runtime::Clock::time_point now = runtime::Clock::now()) const { return bucket_->try_acquire(now); }

 private:
  explicit RateLimiter(std::shared_ptr<TokenBucketLimiter> bucket) : bucket_(std::move(bucket)) {}
  std::shared_ptr<TokenBucketLimiter> bucket_;
};

}  // namespace uruz::lane
