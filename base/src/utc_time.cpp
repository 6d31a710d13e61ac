/*
 * Keeps instants as whole seconds since 1970 plus nanoseconds that count forward from them, and
 * converts these to and from the system clock and RFC 3339 text. Instants before 1970 have
 * negative seconds but still a fraction of 0 to 999999999, which the differences and the
 * formatting rely on. Parsing reports bad text by throwing std::invalid_argument, while shifting
 * by seconds returns nullopt when the result does not fit.
 */
#include "utc_time.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace uruz {

namespace {

namespace chr = std::chrono;

constexpr int64_t kSecondsPerDay = 86400;

int64_t days_from_civil(int year, unsigned month, unsigned day) {
  return chr::sys_days(chr::year_month_day(chr::year(year), chr::month(month), chr::day(day)))
      .time_since_epoch()
      .count();
}

// The seconds of 0000-01-01T00:00:00Z and of 10000-01-01T00:00:00Z.
const int64_t kMinSeconds = days_from_civil(0, 1, 1) * kSecondsPerDay;
// Exclusive: the last second allowed is one less, as max() has it.
const int64_t kEndSeconds = days_from_civil(10000, 1, 1) * kSecondsPerDay;

// Never returns, so the code after a failed check can take the check as met.
[[noreturn]] void invalid(std::string_view text) {
  throw std::invalid_argument(fmt::format("invalid date-time: {}", text));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `count` digits at `pos` as a number, moving `pos` past them.
int digits(std::string_view text, size_t& pos, size_t count) {
  if (pos + count > text.size()) invalid(text);
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (!is_digit(c)) invalid(text);
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

void expect(std::string_view text, size_t& pos, char want) {
  if (pos >= text.size() || text[pos] != want) invalid(text);
  ++pos;
}

}  // namespace

UtcTime UtcTime::now() { return from(chr::system_clock::now()); }

UtcTime UtcTime::from(chr::system_clock::time_point when) {
  auto nanos = chr::duration_cast<chr::nanoseconds>(when.time_since_epoch()).count();
  int64_t secs = nanos / 1000000000;
  int64_t frac = nanos % 1000000000;
  // Division rounds toward zero, so an instant before 1970 can leave a negative remainder: -0.5 s
  // gives 0 and -500000000, turned into -1 and 500000000.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  return {secs, static_cast<uint32_t>(frac)};
}

UtcTime UtcTime::min() { return {kMinSeconds, 0}; }
UtcTime UtcTime::max() { return {kEndSeconds - 1, 999999999}; }

std::optional<UtcTime> UtcTime::plus_seconds(int64_t delta) const {
  int64_t secs = 0;
  // Signed overflow is undefined in C++, so the sum is tested for it before its range is.
  if (__builtin_add_overflow(seconds, delta, &secs)) return std::nullopt;
  UtcTime out{secs, nanos};
  if (!out.representable()) return std::nullopt;
  return out;
}

uint64_t unix_now_ms() {
  auto ms = chr::duration_cast<chr::milliseconds>(chr::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

int64_t whole_seconds_between(UtcTime from, UtcTime to) {
  int64_t secs = to.seconds - from.seconds;
  int64_t nanos = static_cast<int64_t>(to.nanos) - static_cast<int64_t>(from.nanos);
  // Rounds toward zero in both directions. From 1.9 s to 3.1 s the seconds differ by 2 and the
  // nanoseconds by -800000000, so the result is 1; the other way round it is -1.
  if (secs > 0 && nanos < 0) --secs;
  if (secs < 0 && nanos > 0) ++secs;
  return secs;
}

chr::nanoseconds nanoseconds_between(UtcTime from, UtcTime to) {
  // 64 bits of nanoseconds span only about 292 years either way, so the product is taken in 128
  // bits and then clamped.
  const __int128 nanos = static_cast<__int128>(to.seconds - from.seconds) * 1000000000 +
                         (static_cast<int64_t>(to.nanos) - static_cast<int64_t>(from.nanos));
  if (nanos > INT64_MAX) return chr::nanoseconds::max();
  if (nanos < INT64_MIN) return chr::nanoseconds::min();
  return chr::nanoseconds(static_cast<int64_t>(nanos));
}

std::string format_rfc3339(UtcTime time) {
  int64_t days = time.seconds / kSecondsPerDay;
  int64_t rest = time.seconds % kSecondsPerDay;
  // Moves the remainder into 0 to 86399: second -1 becomes day -1 with 86399 left,
  // 1969-12-31T23:59:59Z.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  chr::year_month_day date{chr::sys_days(chr::days(days))};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), rest / 3600,
                                rest / 60 % 60, rest % 60);
  if (time.nanos != 0) {
    if (time.nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", time.nanos / 1000000);
    } else if (time.nanos % 1000 == 0) {
      out += fmt::format(".{:06}", time.nanos / 1000);
    } else {
      out += fmt::format(".{:09}", time.nanos);
    }
  }
  out += 'Z';
  return out;
}

UtcTime parse_rfc3339(std::string_view text) {
  size_t pos = 0;
  int year = digits(text, pos, 4);
  expect(text, pos, '-');
  int month = digits(text, pos, 2);
  expect(text, pos, '-');
  int day = digits(text, pos, 2);
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) invalid(text);
  ++pos;
  int hour = digits(text, pos, 2);
  expect(text, pos, ':');
  int minute = digits(text, pos, 2);
  expect(text, pos, ':');
  int second = digits(text, pos, 2);
  uint32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t first = pos;
    // Weight of the next digit in nanoseconds. It reaches 0 after nine digits, so further ones are
    // read but add nothing.
    uint32_t scale = 100000000;
    for (; pos < text.size() && is_digit(text[pos]); ++pos) {
      nanos += static_cast<uint32_t>(text[pos] - '0') * scale;
      scale /= 10;
    }
    if (pos == first) invalid(text);
  }
  int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int off_hours = digits(text, pos, 2);
    expect(text, pos, ':');
    int off_minutes = digits(text, pos, 2);
    if (off_hours > 23 || off_minutes > 59) invalid(text);
    offset = sign * (int64_t{off_hours} * 3600 + int64_t{off_minutes} * 60);
  } else {
    invalid(text);
  }
  if (pos != text.size()) invalid(text);
  chr::year_month_day date{chr::year(year), chr::month(static_cast<unsigned>(month)),
                           chr::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) invalid(text);
  // Second 60 runs on into the next minute, so 23:59:60Z is midnight of the next day. The offset
  // can carry a valid date past either end, as 0000-01-01T00:00:00+01:00 falls before year 0,
  // hence the check afterwards.
  int64_t secs = chr::sys_days(date).time_since_epoch().count() * kSecondsPerDay + int64_t{hour} * 3600 +
                 int64_t{minute} * 60 + second - offset;
  UtcTime out{secs, nanos};
  if (!out.representable()) invalid(text);
  return out;
}

}  // namespace uruz
