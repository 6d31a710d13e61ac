/*
 * Checks that format_rfc3339 writes an instant in UTC and that parse_rfc3339 reads date-times with
 * any offset back to one, with cases given as distances from a fixed noon.
 */
#include "text/rfc3339.hpp"

#include <array>

#include <gtest/gtest.h>

namespace uruz {
namespace {

using namespace std::chrono;
using UtcTime = system_clock::time_point;

// 2024-05-01T12:00:00Z
const UtcTime kNoon = UtcTime(sys_days(year_month_day(year(2024), month(5), day(1))) + hours(12));

TEST(Rfc3339, WritesAsFewFractionDigitsAsKeepTheInstant) {
  struct Case {
    nanoseconds past;
    std::string_view want;
  };
  // Fractions grow in groups of three digits, so 250 ms is .250, not .25.
  for (auto [past, want] : std::array<Case, 5>{{
           {nanoseconds(0), "2024-05-01T12:00:00Z"},
           {milliseconds(250), "2024-05-01T12:00:00.250Z"},
           {microseconds(1), "2024-05-01T12:00:00.000001Z"},
           {nanoseconds(1), "2024-05-01T12:00:00.000000001Z"},
           {hours(-13) + nanoseconds(123456789), "2024-04-30T23:00:00.123456789Z"},
       }}) {
    // The clock's tick is implementation-defined, and nanoseconds do not convert implicitly to a
    // coarser one, hence the cast.
    EXPECT_EQ(format_rfc3339(kNoon + duration_cast<UtcTime::duration>(past)), want) << want;
  }
  // Before the epoch the count is negative, so the day must round down, not toward zero.
  EXPECT_EQ(format_rfc3339(UtcTime(seconds(-1))), "1969-12-31T23:59:59Z");
}

TEST(Rfc3339, ReadsAnyOffsetIntoUtc) {
  struct Case {
    std::string_view text;
    nanoseconds past_noon;
  };
  // The offset is subtracted: 14:30 at +02:30 is 12:00 UTC, and 11:00 at -01:00 is too.
  for (auto [text, past] : std::array<Case, 5>{{
           {"2024-05-01T12:00:00Z", nanoseconds(0)},
           {"2024-05-01t12:00:00.25z", milliseconds(250)},
           {"2024-05-01T14:30:00+02:30", nanoseconds(0)},
           {"2024-05-01T11:00:00.000000001-01:00", nanoseconds(1)},
           {"2024-05-01 12:00:00Z", nanoseconds(0)},
       }}) {
    auto got = parse_rfc3339(text);
    // ASSERT stops here on failure, before an empty result is dereferenced.
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, kNoon + duration_cast<UtcTime::duration>(past)) << text;
  }
}

TEST(Rfc3339, RefusesWhatIsNotADateTime) {
  // Even in leap year 2024 February ends at 29, and a tenth fraction digit is refused, not
  // rounded.
  for (std::string_view text : {"", "2024-05-01", "2024-05-01T12:00:00", "2024-13-01T12:00:00Z", "2024-02-30T12:00:00Z",
                                "2024-05-01T24:00:00Z", "2024-05-01T12:00:00.Z", "2024-05-01T12:00:00.1234567890Z",
                                "2024-05-01T12:00:00+0200", "2024-05-01T12:00:00Z ", "2024-05-01X12:00:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
}

}  // namespace
}  // namespace uruz
