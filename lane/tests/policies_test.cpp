/*
 * Checks the rules that decide when a command may run and what is kept when it fails: retry
 * delays, deadline boosts, token buckets and the bounded list of dead letters. The booster and the
 * bucket take the current time as an argument, so the tests step through seconds or hours without
 * sleeping and get exact results on a slow machine.
 */
#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lane/boost.hpp"
#include "lane/dlq.hpp"
#include "lane/rate_limit.hpp"
#include "lane/retry.hpp"

namespace uruz::lane {
namespace {

using namespace std::chrono;

TEST(RetryPolicy, DelaysGrowByTheMultiplierUpToTheCap) {
  // The fields are the number of retries, the initial delay, the cap and the multiplier. Attempt n
  // waits 100 ms times 2 to the power n-1: attempt 9 gives 100 * 256 = 25600 ms, and attempt 10
  // would give 51200 ms, so the 30 s cap applies.
  const RetryPolicy doubling{3, milliseconds(100), seconds(30), 2.0};
  const RetryPolicy constant{5, milliseconds(250), seconds(30), 1.0};
  const RetryPolicy none{0, milliseconds(100), seconds(30), 2.0};
  // Sub-millisecond parts of the initial delay are dropped.
  const RetryPolicy fine{2, microseconds(1500), seconds(1), 3.0};
  struct Case {
    const RetryPolicy* policy;
    uint32_t attempt;
    nanoseconds want;
  };
  // The retry count does not limit the delay, as doubling answers for attempt 9 with three
  // retries; a count of zero does give no delay. Attempt 4000 would overflow a double, so the cap
  // must hold there too. For fine, 1500 µs is cut to 1 ms and tripled to 3 ms, not 4.5 ms.
  for (auto [policy, attempt, want] : std::array<Case, 11>{{
           {&doubling, 0, nanoseconds(0)},
           {&doubling, 1, milliseconds(100)},
           {&doubling, 2, milliseconds(200)},
           {&doubling, 3, milliseconds(400)},
           {&doubling, 9, milliseconds(25600)},
           {&doubling, 10, seconds(30)},
           {&doubling, 4000, seconds(30)},
           {&constant, 4, milliseconds(250)},
           {&none, 1, nanoseconds(0)},
           {&none, 3, nanoseconds(0)},
           {&fine, 2, milliseconds(3)},
       }}) {
    EXPECT_EQ(policy->delay_for_attempt(attempt), want) << "attempt " << attempt;
  }
}

TEST(PriorityBooster, LowersThePriorityAsTheDeadlineNears) {
  // One instant serves both as the current time and as the base of the submission times, so the
  // time left is exactly 300 s minus the age.
  const UtcTime now = UtcTime::now();
  const auto standard = PriorityBoostConfig::standard(seconds(300));
  auto disabled = standard;
  disabled.enabled = false;
  // Submitted `age` ago on a 300 s deadline.
  struct Case {
    const PriorityBoostConfig* config;
    uint8_t base;
    seconds age;
    uint8_t want;
  };
  for (auto [config, base, age, want] : std::array<Case, 10>{{
           {&standard, 5, seconds(0), 5},
           {&standard, 5, seconds(100), 4},  // 200 s left
           {&standard, 5, seconds(200), 3},  // 100 s left
           {&standard, 5, seconds(240), 2},  // 60 s left
           {&standard, 5, seconds(280), 1},  // 20 s left
           {&standard, 5, seconds(300), 0},  // the deadline is now
           {&standard, 5, seconds(900), 0},  // past it
           {&standard, 1, seconds(280), 0},  // boost 4 on base 1: floored, no underflow
           {&disabled, 5, seconds(900), 5},
           {&disabled, 5, seconds(280), 5},
       }}) {
    // Age 200 leaves 100 s, which is within the 225 s and 150 s steps but not the 75 s one, so the
    // boost is 2 and 5 becomes 3. The base is streamed as int because a uint8_t would print as a
    // character.
    EXPECT_EQ(PriorityBooster::calculate_priority(*config, base, *now.plus_seconds(-age.count()), now), want)
        << "base " << int(base) << " age " << age.count();
  }
}

TEST(PriorityBoostConfig, StandardStepsAreSortedLargestThresholdFirst) {
  const auto config = PriorityBoostConfig::standard(seconds(300));
  ASSERT_EQ(config.boosts.size(), 4u);
  // For a 300 s deadline the thresholds are 75, 50, 25 and 10 percent of it, and the boost grows
  // as less time is left.
  const std::array<std::pair<nanoseconds, uint8_t>, 4> want{
      {{seconds(225), 1}, {seconds(150), 2}, {seconds(75), 3}, {seconds(30), 4}}};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(config.boosts[i], want[i]) << i;
  // A step added later lands by its threshold; equal thresholds keep their order.
  const auto more = config.with_boost(seconds(100), 7).with_boost(seconds(100), 8);
  // 100 s belongs between 150 s and 75 s, so the new steps take indexes 2 and 3 and push the 75 s
  // step to 4. config is const, so with_boost has to return a new configuration.
  EXPECT_EQ(more.boosts[2], (std::pair<nanoseconds, uint8_t>(seconds(100), 7)));
  EXPECT_EQ(more.boosts[3], (std::pair<nanoseconds, uint8_t>(seconds(100), 8)));
}

TEST(TokenBucket, GrantsItsCapacityAtOnceThenRefillsAtItsRate) {
  const auto start = steady_clock::now();
  // Sixty tokens per sixty seconds. The bucket is given the same start as the calls below, so no
  // time passes between its creation and the first request.
  TokenBucketLimiter bucket(60, seconds(60), start);
  int granted = 0;
  while (bucket.try_acquire(start)) ++granted;
  EXPECT_EQ(granted, 60);
  // About one a second after that.
  EXPECT_FALSE(bucket.try_acquire(start + milliseconds(999)));
  // The refused request at 999 ms must not lose the part of a token earned by then, or this one
  // would fail too. The token is spent here, so 1001 ms holds a thousandth of one and the next
  // grant comes at 2000 ms.
  EXPECT_TRUE(bucket.try_acquire(start + milliseconds(1000)));
  EXPECT_FALSE(bucket.try_acquire(start + milliseconds(1001)));
  EXPECT_TRUE(bucket.try_acquire(start + milliseconds(2000)));
  // A long pause fills it to the brim and no further.
  const auto later = start + hours(1);
  granted = 0;
  while (bucket.try_acquire(later)) ++granted;
  // An hour would earn 3600 tokens; the capacity keeps 60.
  EXPECT_EQ(granted, 60);
}

TEST(TokenBucket, KeepsTheFractionOfATokenBetweenRefills) {
  const auto start = steady_clock::now();
  TokenBucketLimiter bucket(60, seconds(60), start);
  while (bucket.try_acquire(start)) {
  }
  // Asked every 0.75 s for 30 s: a token a second is earned, so 30 grants, not the
  // 20 a refill that dropped the part of a token earned past the whole ones gives.
  int granted = 0;
  // Each step earns 0.75 tokens. Step 1 is refused, step 2 has 1.5 and leaves 0.5, step 3 has 1.25
  // and leaves 0.25, step 4 has 1.0 and leaves nothing: three grants in four steps, 30 in 40.
  for (int i = 1; i <= 40; ++i)
    if (bucket.try_acquire(start + milliseconds(750 * i))) ++granted;
  EXPECT_EQ(granted, 30);
}

TEST(TokenBucket, ThreadsTogetherNeverGetMoreThanTheTokens) {
  const auto start = steady_clock::now();
  TokenBucketLimiter bucket(1000, hours(1000), start);
  // Eight threads ask 400 times each, 3200 requests for 1000 tokens, so the bucket must run dry.
  // The exact total shows a token granted twice as well as one lost.
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Each thread counts its own microseconds, so the bucket can be handed times that go
      // backwards as the threads interleave.
      for (int i = 0; i < 400; ++i)
        if (bucket.try_acquire(start + microseconds(i))) granted.fetch_add(1);
    });
  for (auto& thread : threads) thread.join();
  // 1000 tokens, refilling far slower than one per 400 µs.
  EXPECT_EQ(granted.load(), 1000);
  EXPECT_EQ(bucket.tokens(), 0u);
}

DeadLetter letter(std::string id) { return DeadLetter{id, "t", "lane", "boom", 1, UtcTime::now()}; }

TEST(DeadLetterQueue, DropsTheOldestWhenFullAndKeepsNothingAtSizeZero) {
  struct Case {
    size_t size;
    std::vector<std::string> want;
  };
  for (const auto& [size, want] : std::array<Case, 3>{{
           {2, {"B", "C"}},
           {5, {"A", "B", "C"}},
           {0, {}},
       }}) {
    DeadLetterQueue queue(size);
    // With size 2, pushing C drops A and leaves B, C, oldest first. Size 0 must drop the letter
    // being pushed without looking for an older one.
    for (const char* id : {"A", "B", "C"}) queue.push(letter(id));
    std::vector<std::string> got;
    for (const auto& l : queue.list()) got.push_back(l.command_id);
    EXPECT_EQ(got, want) << "size " << size;
  }
}

TEST(DeadLetter, WritesItsSixKeysInOrder) {
  const UtcTime at{1714564800, 250000000};  // 2024-05-01T12:00:00.250Z
  // OrderedJson keeps keys in insertion order, so comparing the whole text checks the order as
  // well as the values.
  OrderedJson out = DeadLetter{"id-1", "bash", "query", "Command timed out after 1.5s", 4, at};
  EXPECT_EQ(out.dump(),
            R"({"command_id":"id-1","command_type":"bash","lane_id":"query","error":"Command timed out after 1.5s",)"
            R"("attempts":4,"failed_at":"2024-05-01T12:00:00.250Z"})");
}

}  // namespace
}  // namespace uruz::lane
