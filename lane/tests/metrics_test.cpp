/*
 * Exercises the metrics store: histogram values are recorded one at a time and summarised on
 * request, counters add up and gauges keep the last value. Each call is run to its end by
 * block_on, so the steps take effect in the written order.
 */
#include "lane/metrics.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace uruz::lane {
namespace {

using runtime::block_on;

TEST(LocalMetrics, HistogramStatisticsFollowTheValues) {
  LocalMetrics metrics;
  // Recorded out of order so that the percentiles depend on sorting: index 2 of 1, 2, 3, 4 is 3.0,
  // while index 2 as recorded would be 4.0.
  for (double v : {3.0, 1.0, 4.0, 2.0}) block_on(metrics.record_histogram("latency", v));
  block_on(metrics.record_histogram("one", 7.5));
  auto four = block_on(metrics.get_histogram_stats("latency"));
  ASSERT_TRUE(four);
  EXPECT_EQ(four->count, 4u);
  EXPECT_EQ(four->sum, 10.0);
  EXPECT_EQ(four->mean, 2.5);
  EXPECT_EQ(four->min, 1.0);
  EXPECT_EQ(four->max, 4.0);
  EXPECT_EQ(four->p50, 3.0);  // index 2 of the sorted values
  EXPECT_EQ(four->p90, 4.0);
  EXPECT_EQ(four->p95, 4.0);
  EXPECT_EQ(four->p99, 4.0);
  auto one = block_on(metrics.get_histogram_stats("one"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->count, 1u);
  // With a single value the percentile index must stay at 0, even for p99.
  for (double v : {one->sum, one->min, one->max, one->mean, one->p50, one->p90, one->p95, one->p99}) EXPECT_EQ(v, 7.5);
  EXPECT_FALSE(block_on(metrics.get_histogram_stats("never")));
}

TEST(LocalMetrics, CountersAndGaugesExistOnlyOnceWritten) {
  LocalMetrics metrics;
  EXPECT_EQ(block_on(metrics.get_counter("submitted")), std::nullopt);
  block_on(metrics.increment_counter("submitted", 2));
  block_on(metrics.increment_counter("submitted", 3));
  block_on(metrics.set_gauge("depth", 4));
  // Setting replaces the value: 1.5, not 5.5.
  block_on(metrics.set_gauge("depth", 1.5));
  EXPECT_EQ(block_on(metrics.get_counter("submitted")), 5u);
  EXPECT_EQ(block_on(metrics.get_gauge("depth")), 1.5);
  EXPECT_EQ(block_on(metrics.get_gauge("other")), std::nullopt);

  auto snapshot = block_on(metrics.snapshot());
  // Moves the live counter on to 6, so a snapshot that shared its data would no longer show 5.
  block_on(metrics.increment_counter("submitted", 1));
  EXPECT_EQ(snapshot.counters.at("submitted"), 5u);  // a copy
  block_on(metrics.reset());
  auto empty = block_on(metrics.snapshot());
  EXPECT_TRUE(empty.counters.empty() && empty.gauges.empty() && empty.histograms.empty());
}

}  // namespace
}  // namespace uruz::lane
