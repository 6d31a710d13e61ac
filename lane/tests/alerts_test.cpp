/*
 * Checks that a manager built with queue depth thresholds 50 and 100 reports them as enabled while
 * its latency side stays disabled.
 */
#include "lane/alerts.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace uruz::lane {
namespace {

TEST(AlertManager, QueueDepthAlertsAreOnAtTheirThresholdsAndLatencyAlertsOff) {
  const AlertManager alerts = AlertManager::with_queue_depth_alerts(50, 100);
  EXPECT_EQ(alerts.queue_depth().warning, 50u);
  EXPECT_EQ(alerts.queue_depth().critical, 100u);
  EXPECT_TRUE(alerts.queue_depth().enabled);
  // No finite latency exceeds the largest double, so these limits stand for "no threshold".
  EXPECT_EQ(alerts.latency().warning, std::numeric_limits<double>::max());
  EXPECT_EQ(alerts.latency().critical, std::numeric_limits<double>::max());
  EXPECT_FALSE(alerts.latency().enabled);
}

}  // namespace
}  // namespace uruz::lane
