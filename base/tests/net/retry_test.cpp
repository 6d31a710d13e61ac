/*
 * Runs with_retry against scripted outcomes and a fake clock, then checks the helpers around it:
 * backoff arithmetic, Retry-After parsing, the default policy and the texts used in messages. In
 * most tests a Script supplies one outcome per attempt while a VirtualClock supplies the jitter
 * seed and records each wait. Both keep their results behind shared pointers, so the copies
 * captured by the lambdas write to what the test reads once block_on returns. The cancellation
 * test alone uses the system clock, because it needs a wait that really lasts.
 */
#include "net/retry.hpp"

#include <gtest/gtest.h>

#include "log.hpp"
#include "net/http_status.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace uruz {
namespace {

using namespace std::chrono_literals;
using Outcome = AttemptOutcome<std::string>;

// A clock whose sleeps return at once and are recorded.
struct VirtualClock {
  // Copied into the lambda when clock() is called, so a later change does not reach a clock
  // already handed out. One call therefore sees the same seed at every wait.
  uint64_t nanos = 0;
  // Shared rather than held by value: clock() is const and its lambda may outlive this object, yet
  // the test must see what was pushed.
  std::shared_ptr<std::vector<std::chrono::nanoseconds>> sleeps =
      std::make_shared<std::vector<std::chrono::nanoseconds>>();
  RetryClock clock() const {
    RetryClock c;
    c.subsec_nanos = [n = nanos] { return n; };
    // The coroutine reaches `s` through the lambda object, not through its own frame, so the
    // RetryClock must stay alive until the returned awaitable has finished.
    c.sleep = [s = sleeps](std::chrono::nanoseconds d) -> asio::awaitable<void> {
      s->push_back(d);
      co_return;
    };
    return c;
  }
};

// An operation that plays `outcomes` in turn and counts its calls.
struct Script {
  std::shared_ptr<std::vector<Outcome>> outcomes;
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  auto operation() const {
    // The counter moves when the coroutine body runs, so it counts attempts started, not
    // awaitables made. Indexing is unchecked: a script needs at least as many outcomes as the
    // policy allows attempts, unless a success or a fatal outcome ends the call sooner.
    return [o = outcomes, c = calls]() -> asio::awaitable<Outcome> { co_return (*o)[static_cast<size_t>((*c)++)]; };
  }
};

Script script(std::vector<Outcome> outcomes) {
  return Script{std::make_shared<std::vector<Outcome>>(std::move(outcomes))};
}

// Bodies are numbered from 1 to match the attempts, so an error text shows which answer was
// reported: body4 after four attempts.
std::vector<Outcome> retryable_times(int n, uint16_t status = 503) {
  std::vector<Outcome> out;
  for (int i = 1; i <= n; ++i) out.push_back(Outcome::retryable(status, "body" + std::to_string(i)));
  return out;
}

// Runs the call to its end and turns an Error into its message. A returned value is discarded, and
// exceptions of other types pass through to the test.
std::string error_of(asio::awaitable<std::string> call) {
  try {
    runtime::block_on(std::move(call));
  } catch (const Error& e) {
    return e.message();
  }
  return "<no error>";
}

TEST(WithRetry, DefaultPolicyWaitsInTheDocumentedWindows) {
  // Seeds spread over the second, so the jitter covers its range.
  for (uint64_t seed = 0; seed < 1000000000; seed += 7919993) {
    // The step gives 127 seeds, from 0 to 997919118, all below one second's worth of nanoseconds.
    VirtualClock vc{seed};
    // Four outcomes are enough: the first attempt and the three retries of the default policy.
    Script s = script(retryable_times(4));
    std::string error = error_of(with_retry<std::string>(RetryConfig{}, s.operation(), vc.clock()));
    EXPECT_EQ(error, "LLM API request failed after 4 attempts. Last status: 503 Service Unavailable Body: body4");
    EXPECT_EQ(*s.calls, 4);
    // An assertion that ends the test, since the lambda below indexes the vector without a check.
    // Four attempts have only three waits between them; none follows the last.
    ASSERT_EQ(vc.sleeps->size(), 3u);
    auto ms = [&](size_t i) { return std::chrono::duration_cast<std::chrono::milliseconds>((*vc.sleeps)[i]).count(); };
    // The base of 1000 ms doubles with each wait to 1000, 2000 and 4000, and jitter moves each by
    // up to a quarter: 750 to 1250, 1500 to 2500, 3000 to 5000.
    EXPECT_GE(ms(0), 750);
    EXPECT_LE(ms(0), 1250);
    EXPECT_GE(ms(1), 1500);
    EXPECT_LE(ms(1), 2500);
    EXPECT_GE(ms(2), 3000);
    EXPECT_LE(ms(2), 5000);
  }
}

TEST(BackoffDelay, CapsThenJittersAndStopsGrowingAtTen) {
  RetryConfig capped;  // 1000 ms base, 30000 ms cap
  // With the cap out of the way only the limit on the exponent holds growth back: attempts 10 and
  // 25 both start from 2^10 = 1024, which gives 768 to 1280.
  RetryConfig unbounded;
  unbounded.base_delay_ms = 1;
  unbounded.max_delay_ms = UINT64_MAX;
  // At attempt 4 the product is 2^60 * 2^4 = 2^64, one more than 64 bits can hold. The result must
  // still be the cap of 40 with its jitter, 30 to 50, not a wrapped zero.
  RetryConfig overflowing;
  overflowing.base_delay_ms = uint64_t{1} << 60;
  overflowing.max_delay_ms = 40;
  struct Case {
    const RetryConfig* policy;
    uint32_t attempt;
    uint64_t low, high;
  };
  // For the capped policy attempt 5 gives 1000 * 32 = 32000, cut to 30000 and only then jittered,
  // so a delay may exceed the cap: 37500 at most. A base of 1 ms must stay 1 and not round down to
  // 0.
  for (const auto& c : std::vector<Case>{{&capped, 5, 22500, 37500},
                                         {&capped, 30, 22500, 37500},
                                         {&unbounded, 10, 768, 1280},
                                         {&unbounded, 25, 768, 1280},
                                         {&unbounded, 0, 1, 1},
                                         {&overflowing, 4, 30, 50}}) {
    for (uint64_t seed : {uint64_t{0}, uint64_t{123456789}, uint64_t{999999999}, uint64_t{500000000}}) {
      uint64_t d = backoff_delay_ms(*c.policy, c.attempt, seed);
      EXPECT_GE(d, c.low) << c.attempt << " " << seed;
      EXPECT_LE(d, c.high) << c.attempt << " " << seed;
    }
  }
  // The seed mixes the clock with the attempt number.
  EXPECT_EQ(backoff_delay_ms(capped, 0, 0), 750u);
  // Seeds 0 and 500 reach the two ends of the window for attempt 0, 1000 * 0.75 and 1000 * 1.25,
  // so both bounds are inclusive.
  EXPECT_EQ(backoff_delay_ms(capped, 0, 500), 1250u);
}

TEST(WithRetry, LogsEachWaitAndTheFinalSuccess) {
  log::LogCapture capture;
  VirtualClock vc;
  // Waits given by the server carry no jitter, which lets the log lines below be compared word for
  // word.
  std::vector<Outcome> outcomes = {Outcome::retryable(429, "slow down", 1500ms), Outcome::retryable(529, "busy", 250ms),
                                   Outcome::success("answer")};
  Script s = script(outcomes);
  EXPECT_EQ(runtime::block_on(with_retry<std::string>(RetryConfig{}, s.operation(), vc.clock())), "answer");
  EXPECT_EQ(capture.texts(log::Level::Warn),
            (std::vector<std::string>{
                "LLM API request failed with 429 Too Many Requests (attempt 1/4), retrying in 1.5s",
                "LLM API request failed with 529 <unknown status code> (attempt 2/4), retrying in 250ms"}));
  // Retries are counted without the first attempt: three attempts make two retries.
  EXPECT_EQ(capture.texts(log::Level::Info), (std::vector<std::string>{"LLM API request succeeded after 2 retries"}));
}

TEST(WithRetry, RetryAfterIsUsedAsGivenBeyondTheCap) {
  VirtualClock vc;
  RetryConfig policy;
  policy.max_delay_ms = 1000;
  Script s = script({Outcome::retryable(503, "", 10s), Outcome::success("ok")});
  EXPECT_EQ(runtime::block_on(with_retry<std::string>(policy, s.operation(), vc.clock())), "ok");
  // The recorded wait is exactly 10 s although the cap is 1 s: neither the cap nor the jitter
  // touches a delay that came with the outcome.
  EXPECT_EQ(*vc.sleeps, (std::vector<std::chrono::nanoseconds>{10s}));
}

TEST(WithRetry, ZeroRetriesMeansOneAttempt) {
  log::LogCapture capture;
  VirtualClock vc;
  RetryConfig policy;
  policy.max_retries = 0;
  // More outcomes than needed, so it is the policy and not the end of the script that stops the
  // loop after body1.
  Script s = script(retryable_times(3, 529));
  EXPECT_EQ(error_of(with_retry<std::string>(policy, s.operation(), vc.clock())),
            "LLM API request failed after 1 attempts. Last status: 529 <unknown status code> Body: body1");
  EXPECT_EQ(*s.calls, 1);
  EXPECT_TRUE(vc.sleeps->empty());
  // A warning announces a coming wait. With no retry left there is none, and the failure shows
  // only in the error.
  EXPECT_TRUE(capture.texts(log::Level::Warn).empty());
}

TEST(WithRetry, FatalOutcomeEndsTheCallWithItsOwnError) {
  VirtualClock vc;
  std::vector<Outcome> outcomes = retryable_times(2);
  outcomes.push_back(Outcome::fatal(Error("OpenAI API error at u (400 Bad Request): bad")));
  // Must stay unread: the fatal outcome is the third, so the call ends after three attempts and
  // two waits.
  outcomes.push_back(Outcome::success("never"));
  Script s = script(outcomes);
  EXPECT_EQ(error_of(with_retry<std::string>(RetryConfig{}, s.operation(), vc.clock())),
            "OpenAI API error at u (400 Bad Request): bad");
  EXPECT_EQ(*s.calls, 3);
  EXPECT_EQ(vc.sleeps->size(), 2u);
}

TEST(WithRetry, CancelledCallStartsNoFurtherAttempt) {
  RetryConfig policy;
  policy.base_delay_ms = 600000;  // the first wait would last minutes
  policy.max_delay_ms = 600000;
  Script s = script(retryable_times(4));
  // The first wait lies between 450 and 750 s, so the 200 ms time-out strikes during it, after one
  // attempt. A virtual clock would not do here, as its sleeps return at once and all four attempts
  // would run.
  auto result =
      runtime::block_on(runtime::timeout(200ms, with_retry<std::string>(policy, s.operation(), RetryClock::system())));
  EXPECT_FALSE(result);
  // The race has ended the call: its count is final.
  EXPECT_EQ(*s.calls, 1);
}

TEST(ParseRetryAfter, AcceptsSecondsUpToFiveMinutes) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::chrono::nanoseconds> want;
  };
  // The upper bound is inclusive, 300 passes and 300.5 does not, while zero counts as no delay at
  // all. Blanks around the number and exponents are accepted; a unit, a date or NaN is not.
  for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt},
                                         {"0", std::nullopt},
                                         {"300", 300s},
                                         {"300.5", std::nullopt},
                                         {" 2.5 ", 2500ms},
                                         {"1e1", 10s},
                                         {"0.000000001", 1ns},
                                         {"-3", std::nullopt},
                                         {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
                                         {"NaN", std::nullopt},
                                         {"", std::nullopt},
                                         {"5s", std::nullopt}}) {
    EXPECT_EQ(RetryConfig::parse_retry_after(c.in), c.want) << c.in.value_or("<none>");
  }
}

TEST(RetryConfig, DefaultsAndRetryableStatuses) {
  RetryConfig policy;
  EXPECT_EQ(policy.max_retries, 3u);
  EXPECT_EQ(policy.base_delay_ms, 1000u);
  EXPECT_EQ(policy.max_delay_ms, 30000u);
  EXPECT_EQ(policy.retryable_status_codes, (std::vector<uint16_t>{429, 500, 502, 503, 529}));
  for (uint16_t status : {429, 500, 502, 503, 529}) EXPECT_TRUE(policy.is_retryable_status(status)) << status;
  // The codes are matched one by one, not as a range: 501 and 504 are server errors too, yet are
  // not retried.
  for (uint16_t status : {200, 400, 401, 404, 501, 504}) EXPECT_FALSE(policy.is_retryable_status(status)) << status;
}

TEST(StatusText, NumberAndReasonPhrase) {
  struct Case {
    uint16_t status;
    std::string want;
  };
  // The number is kept even when no phrase is known for it, as with 529 and 999.
  for (const auto& c : std::vector<Case>{{503, "503 Service Unavailable"},
                                         {529, "529 <unknown status code>"},
                                         {401, "401 Unauthorized"},
                                         {504, "504 Gateway Timeout"},
                                         {999, "999 <unknown status code>"}}) {
    EXPECT_EQ(status_text(c.status), c.want);
  }
}

TEST(DurationText, PicksTheLargestUnit) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  };
  // The unit is the largest one in which the value is at least 1, so 2500 µs reads 2.5ms. Trailing
  // zeros and a bare point are dropped, and zero falls to ns.
  for (const auto& c : std::vector<Case>{{1500ms, "1.5s"},
                                         {750ms, "750ms"},
                                         {10s, "10s"},
                                         {1234ms, "1.234s"},
                                         {2500us, "2.5ms"},
                                         {3us, "3µs"},
                                         {42ns, "42ns"},
                                         {0ns, "0ns"}}) {
    EXPECT_EQ(duration_text(c.in), c.want);
  }
}

}  // namespace
}  // namespace uruz
