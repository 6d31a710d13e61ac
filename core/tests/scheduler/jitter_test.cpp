/*
 * Checks the jitter derived from a task id and the SipHash-1-3 function, first against fixed
 * numbers, then by general properties.
 */
#include "scheduler/jitter.hpp"

#include <array>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace uruz {
namespace {

TEST(ComputeJitter, MatchesTheWorkedExampleForOneId) {
  std::string message = "0a1b2c3d";
  // The hashed message is the id plus one 0xFF byte.
  message.push_back(static_cast<char>(0xFF));
  EXPECT_EQ(siphash13(0, 0, message) % 1000, 122u);
  struct Case {
    uint64_t interval, want;
  };
  // 122 thousandths of a tenth of 600 is 7.32, giving 7; for 86400 it is 1054, held down to 900.
  for (auto [interval, want] : std::array<Case, 4>{{{600, 7}, {60, 0}, {86400, 900}, {1, 0}}}) {
    EXPECT_EQ(compute_jitter("0a1b2c3d", Interval(interval)), want) << interval;
  }
}

TEST(ComputeJitter, StaysUnderATenthOfTheIntervalAndAtMostTheCap) {
  for (int i = 0; i < 500; ++i) {
    // The unsigned product wraps, spreading ids over eight hex digits.
    auto id = fmt::format("{:08x}", i * 2654435761u);
    auto small = compute_jitter(id, Interval(600));
    EXPECT_LT(small, 60u) << id;
    EXPECT_EQ(compute_jitter(id, Interval(600)), small) << "same id, same jitter";
    // A tenth would be 100000, so the cap decides.
    EXPECT_LE(compute_jitter(id, Interval(1'000'000)), kMaxJitterSecs) << id;
  }
}

TEST(SipHash13, DependsOnKeysLengthAndEveryByte) {
  // Messages straddling the 8-byte block boundary must all hash apart.
  std::string base = "0123456789abcdef0";
  std::set<uint64_t> seen;
  // Lengths 0 to 17 cross two block boundaries.
  for (size_t n = 0; n <= base.size(); ++n) seen.insert(siphash13(0, 0, base.substr(0, n)));
  EXPECT_EQ(seen.size(), base.size() + 1);
  EXPECT_NE(siphash13(0, 0, "abcdefgh"), siphash13(0, 0, "abcdefgi"));
  EXPECT_NE(siphash13(0, 0, "abc"), siphash13(1, 0, "abc"));
  EXPECT_NE(siphash13(0, 0, "abc"), siphash13(0, 1, "abc"));
}

}  // namespace
}  // namespace uruz
