// The retry policy of every model call. `with_retry` runs attempts until one
// succeeds, one fails fatally, or the retryable answers run out; between attempts
// it waits an exponential, jittered delay (or the provider's Retry-After) on the
// runtime's timer. Each client only classifies one attempt's answer as an
// `AttemptOutcome`. The wall clock (for the jitter seed) and the sleep can be
// replaced, so tests run on virtual time. Safe to use from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"

namespace uruz {

struct RetryConfig {
  uint32_t max_retries = 3;  // repetitions after the first attempt
  uint64_t base_delay_ms = 1000;
  uint64_t max_delay_ms = 30000;
  std::vector<uint16_t> retryable_status_codes = {429, 500, 502, 503, 529};

  bool is_retryable_status(uint16_t status) const;

  // A Retry-After value in seconds (a decimal number greater than 0 and at most
  // 300, blanks around it allowed); anything else, an HTTP date included, is none.
  static std::optional<std::chrono::nanoseconds> parse_retry_after(const std::optional<std::string>& value);
};

template <class T>
struct AttemptOutcome {
  struct Retryable {
    uint16_t status = 500;
    std::string body;
    std::optional<std::chrono::nanoseconds> retry_after;
  };
  std::variant<T, Retryable, Error> value;

  static AttemptOutcome success(T v) {
    return AttemptOutcome{std::variant<T, Retryable, Error>(std::in_place_index<0>, std::move(v))};
  }
  static AttemptOutcome retryable(uint16_t status, std::string body,
                                  std::optional<std::chrono::nanoseconds> retry_after = std::nullopt) {
    return AttemptOutcome{
        std::variant<T, Retryable, Error>(std::in_place_index<1>, Retryable{status, std::move(body), retry_after})};
  }
  static AttemptOutcome fatal(Error error) {
    return AttemptOutcome{std::variant<T, Retryable, Error>(std::in_place_index<2>, std::move(error))};
  }
};

// Where `with_retry` reads the wall clock and how it sleeps.
struct RetryClock {
  // Nanoseconds within the current second of the wall clock (0 before the epoch).
  std::function<uint64_t()> subsec_nanos;
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;

  // The system clock and the runtime's timer.
  static RetryClock system();
};

// The backoff delay before the repetition that follows attempt number `attempt`
// (counted from 0), with the jitter seeded by `subsec_nanos`.
uint64_t backoff_delay_ms(const RetryConfig& policy, uint32_t attempt, uint64_t subsec_nanos);

// A duration as "1.5s", "750ms", "10s", "2.5µs".
std::string duration_text(std::chrono::nanoseconds duration);

namespace detail {
void log_retry_wait(uint16_t status, uint32_t attempt, uint32_t max_retries, std::chrono::nanoseconds delay);
void log_retry_success(uint32_t retries);
Error retries_exhausted(uint32_t max_retries, std::optional<uint16_t> status, const std::string& body);
}  // namespace detail

// Runs `operation` (called once per attempt, giving an awaitable AttemptOutcome<T>)
// at most `max_retries` + 1 times. A fatal outcome ends the call at once with its
// error; running out of attempts fails with the last status and body. Cancelling
// the call cancels the attempt or sleep in progress and starts no further attempt.
template <class T, class Operation>
boost::asio::awaitable<T> with_retry(RetryConfig policy, Operation operation, RetryClock clock = RetryClock::system()) {
  std::optional<uint16_t> last_status;
  std::string last_body;
  for (uint32_t n = 0;; ++n) {
    AttemptOutcome<T> outcome = co_await operation();
    if (outcome.value.index() == 0) {
      if (n > 0) detail::log_retry_success(n);
      co_return std::move(std::get<0>(outcome.value));
    }
    if (outcome.value.index() == 2) throw std::get<2>(std::move(outcome.value));
    auto& retryable = std::get<1>(outcome.value);
    last_status = retryable.status;
    last_body = std::move(retryable.body);
    if (n >= policy.max_retries) break;
    std::chrono::nanoseconds delay = retryable.retry_after
                                         ? *retryable.retry_after
                                         : std::chrono::milliseconds(backoff_delay_ms(policy, n, clock.subsec_nanos()));
    detail::log_retry_wait(*last_status, n, policy.max_retries, delay);
    co_await clock.sleep(delay);
  }
  throw detail::retries_exhausted(policy.max_retries, last_status, last_body);
}

}  // namespace uruz
