/*
 * Drives a lane manager from its builder to answered commands and checks lane definitions, the
 * start switch, persistence and telemetry. Tests build a manager, submit commands through block_on
 * and read each answer from the returned receiver with a bounded wait, so a lost answer fails the
 * test instead of hanging it. Commands submitted before start() stay in their lane until it is
 * called. The recorder installed by the telemetry test stays for the rest of the process.
 */
#include "lane/manager.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "lane/storage.hpp"
#include "lane/telemetry.hpp"
#include "lane_test_support.hpp"

namespace uruz::lane {
namespace {

using namespace std::chrono;
using namespace testing;
using runtime::block_on;

TEST(QueueManagerBuilder, ALaneNamedTwiceKeepsTheSecondDefinition) {
  auto manager = block_on(QueueManagerBuilder(EventEmitter(10))
                              .with_lane("query", LaneConfig(1, 4), 1)
                              .with_lane("prompt", LaneConfig(1, 1), 3)
                              .with_lane("query", LaneConfig(2, 12), 2)
                              .build());
  // Stats are keyed by lane id, so two entries mean the second "query" replaced the first; 2 and
  // 12 both come from the later call, with nothing merged from (1, 4).
  auto stats = block_on(manager->stats());
  ASSERT_EQ(stats.size(), 2u);
  const LaneStatus& query = stats.at("query");
  EXPECT_EQ(query.min_concurrency, 2u);
  EXPECT_EQ(query.max_concurrency, 12u);
  EXPECT_EQ(query.pending + query.active + stats.at("prompt").pending + stats.at("prompt").active, 0u);
}

TEST(QueueManagerBuilder, WithoutLanesEverySubmissionIsRefused) {
  auto manager = block_on(QueueManagerBuilder(EventEmitter(10)).build());
  manager->start();
  try {
    // The refusal leaves submit as an exception through block_on, not as an outcome on a receiver,
    // so the lane is looked up at submission.
    block_on(manager->submit("query", returning(1)));
    ADD_FAILURE() << "accepted";
  } catch (const LaneError& error) {
    EXPECT_STREQ(error.what(), "Lane not found: query");
  }
}

TEST(QueueManager, ASubmissionBeforeStartIsAnsweredAfterIt) {
  auto manager = block_on(QueueManagerBuilder(EventEmitter(10)).with_lane("query", LaneConfig(1, 4), 1).build());
  auto receiver = block_on(manager->submit("query", returning("done")));
  // A wait that runs out must leave the receiver usable: the same one is asked again after
  // start().
  EXPECT_FALSE(outcome_within(receiver, milliseconds(100)));
  EXPECT_EQ(block_on(manager->stats()).at("query").pending, 1u);
  manager->start();
  auto outcome = outcome_within(receiver, seconds(5));
  ASSERT_TRUE(outcome && std::holds_alternative<Json>(*outcome));
  EXPECT_EQ(std::get<Json>(*outcome), "done");
}

TEST(QueueManager, StorageHoldsEachCommandUntilItIsSettled) {
  char name[] = "/tmp/uruz-lane-manager-XXXXXX";
  // mkdtemp overwrites the X's in place, so name must be a writable array; afterwards it holds the
  // real directory path.
  ASSERT_NE(::mkdtemp(name), nullptr);
  auto storage = block_on(LocalStorage::create(name));
  auto manager = block_on(QueueManagerBuilder(EventEmitter(10))
                              .with_lane("query", LaneConfig(1, 4), 1)
                              .with_storage(storage)
                              .with_dlq(10)
                              .build());
  // Both commands go in before start(), so their records are sure to be there when storage is
  // read; a running queue could already have settled them.
  auto ok = block_on(manager->submit("query", returning(1, "read")));
  auto bad = block_on(manager->submit("query", failing("no")));
  auto stored = block_on(storage->load_commands());
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& command : stored) {
    EXPECT_EQ(command.lane_id, "query");
    EXPECT_EQ(command.payload, Json::object());
    EXPECT_EQ(command.retry_count, 0u);
  }
  manager->start();
  // Storage is read as soon as both answers are in, so a record has to be removed before the
  // outcome is sent.
  EXPECT_TRUE(outcome_within(ok, seconds(5)));
  EXPECT_TRUE(outcome_within(bad, seconds(5)));
  EXPECT_TRUE(block_on(storage->load_commands()).empty());
  // Dead letters stay in memory; the storage's list is not written by the queue.
  EXPECT_EQ(manager->queue()->dead_letters()->list().size(), 1u);
  EXPECT_TRUE(block_on(storage->load_dead_letters()).empty());
  std::filesystem::remove_all(name);
}

// Counts what the queue reports for the lane "counted".
struct CountingRecorder final : TelemetryRecorder {
  // Atomic because the queue's work may report from another thread while the test reads the
  // totals.
  std::atomic<int> submitted_{0}, completed_{0}, failed_{0};
  // The comparison adds 1 or 0. Filtering by name matters because the recorder is process-wide and
  // would also hear of other tests' lanes.
  void submitted(std::string_view lane) override { submitted_ += lane == "counted"; }
  void completed(std::string_view lane, double seconds) override { completed_ += lane == "counted" && seconds >= 0; }
  void failed(std::string_view lane) override { failed_ += lane == "counted"; }
};

TEST(Telemetry, CountsSubmissionsSuccessesAndFinalFailuresOnceInstalled) {
  // One retry after 1 ms: the failing command runs twice but must count as one failure.
  const auto config = LaneConfig(1, 2).with_retry_policy({1, milliseconds(1), seconds(1), 1.0});
  auto manager = block_on(QueueManagerBuilder(EventEmitter(10)).with_lane("counted", config, 1).build());
  manager->start();
  // Before a recorder is installed nothing is counted anywhere.
  auto before = block_on(manager->submit("counted", returning(0)));
  // This command has to be finished before the recorder goes in, otherwise its completion could be
  // counted and completed_ would reach 2.
  ASSERT_TRUE(outcome_within(before, seconds(5)));
  auto recorder = std::make_shared<CountingRecorder>();
  ASSERT_TRUE(telemetry::install(recorder));
  EXPECT_FALSE(telemetry::install(std::make_shared<CountingRecorder>()));  // once per process
  auto ok = block_on(manager->submit("counted", returning(1)));
  auto bad = block_on(manager->submit("counted", failing("no")));
  EXPECT_THROW(block_on(manager->submit("nowhere", returning(2))), LaneError);
  ASSERT_TRUE(outcome_within(ok, seconds(5)));
  ASSERT_TRUE(outcome_within(bad, seconds(5)));
  // The totals are read right after the answers, so the queue must report to the recorder before
  // it sends an outcome.
  EXPECT_EQ(recorder->submitted_.load(), 2);
  EXPECT_EQ(recorder->completed_.load(), 1);
  EXPECT_EQ(recorder->failed_.load(), 1);  // after its retry, once
}

}  // namespace
}  // namespace uruz::lane
