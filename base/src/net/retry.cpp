/*
 * Works out how long a repeated call waits and words its log lines and final error. with_retry
 * passes backoff_delay_ms an attempt number counted from 0 and a clock reading, unless the outcome
 * carried its own delay, then gives the chosen delay to log_retry_wait and to the clock's sleep.
 * Nothing is kept between calls: the backoff depends only on the arguments.
 */
#include "net/retry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "log.hpp"
#include "net/http_status.hpp"
#include "runtime/time.hpp"
#include "text/ascii_space.hpp"

namespace uruz {

bool RetryConfig::is_retryable_status(uint16_t status) const {
  return std::find(retryable_status_codes.begin(), retryable_status_codes.end(), status) !=
         retryable_status_codes.end();
}

std::optional<std::chrono::nanoseconds> RetryConfig::parse_retry_after(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view text = text::trim_ascii_space(*value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars takes no leading plus, so one is removed above; a second sign, as in "+-5", is
  // refused.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The negated range also refuses NaN, which from_chars can parse. The upper limit keeps the
  // product below within int64_t: 300 s is 3e11 ns.
  if (!(seconds > 0 && seconds <= 300)) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
}

RetryClock RetryClock::system() {
  RetryClock clock;
  clock.subsec_nanos = [] {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return uint64_t{0};
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return static_cast<uint64_t>(nanos % 1000000000);
  };
  clock.sleep = [](std::chrono::nanoseconds delay) -> boost::asio::awaitable<void> {
    return runtime::sleep(std::chrono::duration_cast<runtime::Clock::duration>(delay));
  };
  return clock;
}

uint64_t backoff_delay_ms(const RetryConfig& policy, uint32_t attempt, uint64_t subsec_nanos) {
  const uint32_t power = std::min<uint32_t>(attempt, 10);
  uint64_t d;
  // Checked before shifting, because an overflowing shift would drop high bits and could give a
  // short delay.
  if (policy.base_delay_ms > (UINT64_MAX >> power)) {
    d = policy.max_delay_ms;
  } else {
    d = std::min(policy.base_delay_ms << power, policy.max_delay_ms);
  }
  if (d >= 4) {
    // Spreads the delay by up to a quarter either way: 4000 gives q = 1000 and a remainder of 0 to
    // 2000, so 3000 to 5000. The cap is applied earlier, so 30000 can become 37500.
    const uint64_t q = d / 4;
    const uint64_t seed = subsec_nanos ^ (static_cast<uint64_t>(attempt) * 0x517cc1b727220a95ULL);
    d = d - q + seed % (2 * q + 1);
  }
  return d;
}

namespace {
// The integer part and up to nine fraction digits, trailing zeros dropped.
std::string with_fraction(uint64_t whole, uint64_t fraction, int digits, std::string_view unit) {
  if (fraction == 0) return fmt::format("{}{}", whole, unit);
  // Padding keeps the leading zeros: 1050000000 ns leaves the fraction 50000000, padded to
  // 050000000 and shown as 1.05s.
  std::string frac = fmt::format("{:0{}}", fraction, digits);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}{}", whole, frac, unit);
}
}  // namespace

std::string duration_text(std::chrono::nanoseconds duration) {
  const uint64_t nanos = duration.count() < 0 ? 0 : static_cast<uint64_t>(duration.count());
  if (nanos >= 1000000000) return with_fraction(nanos / 1000000000, nanos % 1000000000, 9, "s");
  if (nanos >= 1000000) return with_fraction(nanos / 1000000, nanos % 1000000, 6, "ms");
  if (nanos >= 1000) return with_fraction(nanos / 1000, nanos % 1000, 3, "µs");
  return fmt::format("{}ns", nanos);
}

namespace detail {

void log_retry_wait(uint16_t status, uint32_t attempt, uint32_t max_retries, std::chrono::nanoseconds delay) {
  // Both counts are widened before adding one, so that the largest uint32_t does not wrap to 0.
  log::warn("LLM API request failed with {} (attempt {}/{}), retrying in {}", status_text(status),
            static_cast<uint64_t>(attempt) + 1, static_cast<uint64_t>(max_retries) + 1, duration_text(delay));
}

void log_retry_success(uint32_t retries) { log::info("LLM API request succeeded after {} retries", retries); }

Error retries_exhausted(uint32_t max_retries, std::optional<uint16_t> status, const std::string& body) {
  return Error(fmt::format("LLM API request failed after {} attempts. Last status: {} Body: {}",
                           static_cast<uint64_t>(max_retries) + 1, status_text(status.value_or(500)), body));
}

}  // namespace detail

}  // namespace uruz
