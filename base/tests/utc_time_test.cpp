/*
 * Checks UTC times, held as seconds since 1970 plus nanoseconds, in their RFC 3339 text and in
 * their arithmetic. The text tests run tables through format_rfc3339 and parse_rfc3339, and inputs
 * with offsets are compared by the UTC text they print back. The arithmetic tests fix rounding and
 * what happens at the ends of the range.
 */
#include "utc_time.hpp"

#include <array>
#include <stdexcept>
#include <string_view>

#include <gtest/gtest.h>

namespace uruz {
namespace {

TEST(Rfc3339, WritesUtcWithZeroThreeSixOrNineDigits) {
  struct Case {
    UtcTime time;
    std::string_view want;
  };
  // Nanoseconds count forward even before 1970, so {-1, 500000000} is half a second before the
  // epoch. The fraction takes the narrowest width that loses nothing: 120000 ns needs six digits,
  // 7 ns needs nine.
  for (auto [time, want] : std::array<Case, 7>{{
           {{1738224900, 0}, "2025-01-30T08:15:00Z"},
           {{1738224900, 250000000}, "2025-01-30T08:15:00.250Z"},
           {{1738224900, 1000}, "2025-01-30T08:15:00.000001Z"},
           {{1738224900, 120000}, "2025-01-30T08:15:00.000120Z"},
           {{1738224900, 7}, "2025-01-30T08:15:00.000000007Z"},
           {{-1, 500000000}, "1969-12-31T23:59:59.500Z"},
           {UtcTime::max(), "9999-12-31T23:59:59.999999999Z"},
       }}) {
    EXPECT_EQ(format_rfc3339(time), want);
    EXPECT_EQ(parse_rfc3339(want), time) << want;
  }
}

TEST(Rfc3339, ReadsOffsetsAndRefusesWhatIsNotADateTime) {
  struct Case {
    std::string_view in, utc;
  };
  // The offset is subtracted to reach UTC, so 03:45 at -04:30 gives 08:15. A leap second rolls
  // into the next midnight.
  for (auto [in, utc] : std::array<Case, 6>{{
           {"2025-01-30T10:15:00+02:00", "2025-01-30T08:15:00Z"},
           {"2025-01-30t03:45:00.5-04:30", "2025-01-30T08:15:00.500Z"},
           {"2025-01-30T08:15:00.1234567891z", "2025-01-30T08:15:00.123456789Z"},
           {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
           {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
           {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
       }}) {
    EXPECT_EQ(format_rfc3339(parse_rfc3339(in)), utc) << in;
  }
  // The last entry is well formed, but its offset puts it a minute before year 0000.
  for (std::string_view bad :
       {"", "2025-01-30", "2025-01-30 08:15:00Z", "2025-01-30T08:15:00", "2025-02-30T00:00:00Z", "2025-01-30T24:00:00Z",
        "2025-01-30T08:15:00.Z", "2025-01-30T08:15:00+0200", "2025-01-30T08:15:00Zjunk", "0000-01-01T00:00:00+00:01"}) {
    EXPECT_THROW(parse_rfc3339(bad), std::invalid_argument) << bad;
  }
}

TEST(UtcTime, WholeSecondsAndRange) {
  EXPECT_EQ(whole_seconds_between({10, 0}, {11, 900000000}), 1);
  // Rounding goes toward zero: -1.9 s gives -1, not -2.
  EXPECT_EQ(whole_seconds_between({11, 900000000}, {10, 0}), -1);
  EXPECT_EQ(whole_seconds_between({10, 500000000}, {11, 400000000}), 0);
  EXPECT_FALSE(UtcTime::min().plus_seconds(-1));
  EXPECT_FALSE(UtcTime::now().plus_seconds(-int64_t{4294967295} * 86400));
  EXPECT_EQ(UtcTime({5, 1}).plus_seconds(-5), UtcTime({0, 1}));
}

TEST(UtcTime, NanosecondsBetweenHoldAtTheirBounds) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(nanoseconds_between({10, 900000000}, {12, 100000000}), nanoseconds(1200000000));
  EXPECT_EQ(nanoseconds_between({12, 100000000}, {10, 900000000}), nanoseconds(-1200000000));
  EXPECT_EQ(nanoseconds_between({-1, 999999999}, {0, 0}), nanoseconds(1));
  // The full range, nearly 10,000 years, exceeds the roughly 292 years that 64-bit nanoseconds
  // hold, so the result saturates.
  EXPECT_EQ(nanoseconds_between(UtcTime::min(), UtcTime::max()), nanoseconds::max());
  EXPECT_EQ(nanoseconds_between(UtcTime::max(), UtcTime::min()), nanoseconds::min());
}

}  // namespace
}  // namespace uruz
