/*
 * Checks the text side of scheduling: reading one interval word, splitting /loop arguments into
 * interval and prompt, and showing a duration. The parsing tests build on each other, since
 * parse_loop_args looks for words of the form that parse_interval accepts. The functions are
 * called directly, without a scheduler or clock.
 */
#include "scheduler/interval.hpp"

#include <array>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace uruz {
namespace {

TEST(ParseInterval, ReadsANumberAndOneLowercaseUnit) {
  struct Case {
    std::string word;
    std::optional<uint64_t> secs;
  };
  // The array size must match the rows: a missing row would be filled with an empty word and no
  // value, which passes unnoticed.
  for (const auto& [word, secs] : std::array<Case, 20>{{
           {"30s", 30},
           {"5m", 300},
           {"2h", 7200},
           {"1d", 86400},
           {"+10m", 600},
           {"0s", 0},
           {"007s", 7},
           {"18446744073709551615s", std::numeric_limits<uint64_t>::max()},
           {"m", std::nullopt},
           {"5", std::nullopt},
           {"5M", std::nullopt},
           {"5 m", std::nullopt},
           {"-5m", std::nullopt},
           {"1.5h", std::nullopt},
           {"10min", std::nullopt},
           {"+m", std::nullopt},
           {"++5m", std::nullopt},
           {"5w", std::nullopt},
           {"18446744073709551616s", std::nullopt},  // the number itself overflows
           {"", std::nullopt},
       }}) {
    auto got = parse_interval(word);
    // An ASSERT, so that a wrong outcome stops here before either optional is read.
    ASSERT_EQ(got.has_value(), secs.has_value()) << word;
    if (got) {
      EXPECT_EQ(got->count(), *secs) << word;
    }
  }
}

// The number fits in 64 bits but its product with 86400 does not, so the result stays at the
// maximum instead of wrapping round to a short interval.
TEST(ParseInterval, AProductBeyondSixtyFourBitsGivesTheLargestInterval) {
  auto got = parse_interval("18446744073709551615d");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->count(), std::numeric_limits<uint64_t>::max());
}

TEST(ParseLoopArgs, TriesALeadingIntervalThenATrailingEveryThenTheDefault) {
  struct Case {
    std::string args;
    uint64_t secs;
    std::string prompt;
  };
  // A leading interval counts only when a prompt follows it, so "5m" alone becomes the prompt with
  // the default 600 seconds. Otherwise the last "every" followed by a valid interval wins, and the
  // text from there on is dropped: "poll every 10s and report" leaves "poll".
  for (const auto& [args, secs, prompt] : std::array<Case, 11>{{
           {"5m check the deployment status", 300, "check the deployment status"},
           {"  30s   ping  ", 30, "ping"},
           {"monitor memory usage every 2h", 7200, "monitor memory usage"},
           {"a every 5m b every 1h", 3600, "a every 5m b"},
           {"a every 5m b every day", 300, "a"},
           {"check every day", 600, "check every day"},
           {"check the build", 600, "check the build"},
           {"5m", 600, "5m"},
           {"every 5m", 600, "every 5m"},
           {"5m run every 1h", 300, "run every 1h"},
           {"poll every 10s and report", 10, "poll"},
       }}) {
    auto got = parse_loop_args(args);
    EXPECT_EQ(got.interval.count(), secs) << args;
    EXPECT_EQ(got.prompt, prompt) << args;
  }
}

// U+3000 takes three bytes in UTF-8, so testing single bytes for a space would miss it. The tab
// inside the prompt is kept.
TEST(ParseLoopArgs, SplitsAtUnicodeWhiteSpace) {
  auto got = parse_loop_args("5m\u3000status\tnow");
  EXPECT_EQ(got.interval.count(), 300u);
  EXPECT_EQ(got.prompt, "status\tnow");
}

// From a minute up, leftover seconds are dropped, so 90 shows as "1m". 90061 is 86400 + 3600 + 60
// + 1.
TEST(FormatDuration, ShowsDaysHoursMinutesOrSecondsUnderAMinute) {
  struct Case {
    uint64_t secs;
    std::string want;
  };
  for (const auto& [secs, want] : std::array<Case, 11>{{
           {0, "now"},
           {1, "1s"},
           {45, "45s"},
           {59, "59s"},
           {60, "1m"},
           {90, "1m"},
           {3600, "1h"},
           {3661, "1h 1m"},
           {86400, "1d"},
           {90061, "1d 1h 1m"},
           {172800, "2d"},
       }}) {
    EXPECT_EQ(format_duration(secs), want) << secs;
  }
  // A zero part in the middle is skipped, not shown as "0h".
  EXPECT_EQ(format_duration(86400 + 60), "1d 1m");
}

}  // namespace
}  // namespace uruz
