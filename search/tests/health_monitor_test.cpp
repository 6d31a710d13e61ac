/*
 * Checks when the health monitor suspends an engine and when it lets it back. The tests feed it
 * failures and successes under a clock that they move by hand, so a minute passes without waiting.
 * All but the last rely on the default settings, three failures in a row and sixty seconds.
 */
#include "search/health_monitor.hpp"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

namespace uruz::search {
namespace {

using std::chrono::seconds;
using TimePoint = HealthMonitor::TimePoint;

// A monitor whose clock reads `*now`.
struct ClockedMonitor {
  // The clock lambda holds its own copy of this pointer, so advance changes the time the monitor
  // reads. It must stay declared before monitor, whose initialiser copies it.
  std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>(seconds(1000));
  HealthMonitor monitor{[now = now] { return *now; }};
  void advance(seconds by) { *now += by; }
};

TEST(HealthMonitor, TheThirdConsecutiveFailureSuspends) {
  ClockedMonitor m;
  EXPECT_FALSE(m.monitor.is_suspended("A"));  // no record yet
  m.monitor.record_failure("A");
  m.monitor.record_failure("A");
  EXPECT_FALSE(m.monitor.is_suspended("A"));
  m.monitor.record_failure("A");
  EXPECT_TRUE(m.monitor.is_suspended("A"));
  EXPECT_EQ(m.monitor.health("A")->suspended_until, *m.now + seconds(60));
  EXPECT_FALSE(m.monitor.is_suspended("B"));
}

TEST(HealthMonitor, ASuccessResetsTheCountAndEndsASuspension) {
  ClockedMonitor m;
  m.monitor.record_failure("A");
  m.monitor.record_failure("A");
  m.monitor.record_success("A");
  // The success cleared the earlier two failures, so these count as the first and second again.
  m.monitor.record_failure("A");
  m.monitor.record_failure("A");
  EXPECT_FALSE(m.monitor.is_suspended("A"));
  m.monitor.record_failure("A");
  EXPECT_TRUE(m.monitor.is_suspended("A"));
  m.monitor.record_success("A");
  EXPECT_FALSE(m.monitor.is_suspended("A"));
  EXPECT_EQ(m.monitor.health("A")->consecutive_failures, 0u);
  EXPECT_FALSE(m.monitor.health("A")->suspended_until);
}

TEST(HealthMonitor, ASuspensionRunsOutButOneMoreFailureSuspendsAgain) {
  ClockedMonitor m;
  for (int i = 0; i < 3; ++i) m.monitor.record_failure("A");
  m.advance(seconds(59));
  EXPECT_TRUE(m.monitor.is_suspended("A"));
  m.advance(seconds(1));
  // At exactly sixty seconds the suspension is over; the end is not part of it.
  EXPECT_FALSE(m.monitor.is_suspended("A"));
  // Reading leaves the record as it was.
  EXPECT_EQ(m.monitor.health("A")->consecutive_failures, 3u);
  // The count still stands at 3, so this single failure is already at the threshold.
  m.monitor.record_failure("A");
  EXPECT_TRUE(m.monitor.is_suspended("A"));
  // Each failure at the threshold moves the end to a full duration from now.
  m.advance(seconds(30));
  m.monitor.record_failure("A");
  m.advance(seconds(59));
  // The last failure came 30 seconds into a suspension of 60 and moved its end to 90. At 89 the
  // engine is still out, where the first end would have passed.
  EXPECT_TRUE(m.monitor.is_suspended("A"));
  m.advance(seconds(1));
  EXPECT_FALSE(m.monitor.is_suspended("A"));
}

TEST(HealthMonitor, ThresholdAndDurationAreSettings) {
  ClockedMonitor m;
  m.monitor.max_failures = 1;
  m.monitor.suspend_duration = seconds(5);
  m.monitor.record_failure("A");
  EXPECT_TRUE(m.monitor.is_suspended("A"));
  m.advance(seconds(5));
  EXPECT_FALSE(m.monitor.is_suspended("A"));
}

}  // namespace
}  // namespace uruz::search
