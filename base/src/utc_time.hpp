// A point in time in UTC to the nanosecond, over the years 0000 to 9999 that an
// RFC 3339 text can name, and its RFC 3339 text forms. Plain value; pure functions,
// safe from any thread.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace uruz {

struct UtcTime {
  // Whole seconds since 1970-01-01T00:00:00Z (negative before it) and the
  // nanoseconds into that second, 0 to 999,999,999.
  int64_t seconds = 0;
  uint32_t nanos = 0;

  static UtcTime now();
  static UtcTime from(std::chrono::system_clock::time_point when);

  // The earliest and latest times the text forms can hold.
  static UtcTime min();
  static UtcTime max();
  bool representable() const { return *this >= min() && *this <= max(); }

  // This time moved by `seconds`; nullopt when the result is not representable.
  std::optional<UtcTime> plus_seconds(int64_t seconds) const;

  auto operator<=>(const UtcTime&) const = default;
};

// Wall-clock milliseconds since the Unix epoch; 0 for a clock set before it.
uint64_t unix_now_ms();

// The whole seconds from `from` to `to`, cut toward zero (1.9 s gives 1, -1.9 s
// gives -1).
int64_t whole_seconds_between(UtcTime from, UtcTime to);

// The time from `from` to `to` to the nanosecond, held at the largest or smallest
// count of nanoseconds when it is longer (about 292 years either way).
std::chrono::nanoseconds nanoseconds_between(UtcTime from, UtcTime to);

// "2025-01-30T08:15:00.250Z": UTC with "Z", the fraction written with 0, 3, 6 or 9
// digits, as few as the value needs. The time must be representable.
std::string format_rfc3339(UtcTime time);

// Any RFC 3339 date-time ("T" or "t", a fraction of any length, "Z", "z" or an
// offset "+hh:mm"/"-hh:mm"), converted to UTC; a leap second :60 counts as the next
// second. Throws std::invalid_argument "invalid date-time: <text>" otherwise.
UtcTime parse_rfc3339(std::string_view text);

}  // namespace uruz
