/*
 * Converts between system clock instants and RFC 3339 text. Writing splits the instant into a UTC
 * day and the time within it; reading checks the fixed positions first, then the ranges, then the
 * fraction and zone, and subtracts the offset last. Malformed text yields nullopt, not an
 * exception.
 */
#include "text/rfc3339.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace uruz {

namespace {

using namespace std::chrono;

// Digits at text[pos, pos + count) as a number; false when one is not a digit.
bool digits(std::string_view text, size_t pos, size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string format_rfc3339(system_clock::time_point when) {
  const auto nanos_total = duration_cast<nanoseconds>(when.time_since_epoch());
  // Rounds down, not toward zero, so the time within the day is never negative: one nanosecond
  // before 1970 falls on 1969-12-31 at 23:59:59.999999999.
  const auto day = floor<days>(nanos_total);
  const year_month_day date{sys_days(day)};
  const auto in_day = nanos_total - day;
  const hh_mm_ss<nanoseconds> clock_time{in_day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock_time.hours().count(), clock_time.minutes().count(), clock_time.seconds().count());
  const int64_t fraction = clock_time.subseconds().count();
  if (fraction == 0) {
  } else if (fraction % 1000000 == 0) {
    out += fmt::format(".{:03}", fraction / 1000000);
  } else if (fraction % 1000 == 0) {
    out += fmt::format(".{:06}", fraction / 1000);
  } else {
    out += fmt::format(".{:09}", fraction);
  }
  out += 'Z';
  return out;
}

std::optional<system_clock::time_point> parse_rfc3339(std::string_view text) {
  int y, mo, d, h, mi, s;
  // The length test comes before the direct indexing, which reaches text[16]; digits() checks its
  // own bounds.
  if (!digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
      !digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(text, 11, 2, h) ||
      text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s))
    return std::nullopt;
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // A leap second (60) is accepted as the last second of its minute.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t count = 0;
    // Weight of the next digit in nanoseconds: ".25" gives 200000000 + 50000000. After nine digits
    // it is 0, so a tenth digit is refused rather than lost.
    int64_t scale = 100000000;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++count) {
      if (count == 9) return std::nullopt;
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
    }
    if (count == 0) return std::nullopt;
  }
  int offset_minutes = 0;
  std::string_view zone = text.substr(pos);
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh, om;
    if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    // The sign covers hours and minutes together: "-05:30" is -330.
    offset_minutes = (oh * 60 + om) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const auto local = sys_days(date) + hours(h) + minutes(mi) + seconds(std::min(s, 59)) + nanoseconds(nanos);
  // Local time is ahead of UTC by the offset, so it is subtracted: 12:00 at +02:00 becomes 10:00Z.
  // The cast drops what is finer than the clock's tick.
  return time_point_cast<system_clock::duration>(local - minutes(offset_minutes));
}

}  // namespace uruz
