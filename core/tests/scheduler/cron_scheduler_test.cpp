/*
 * Exercises a scheduler that turns due tasks into fires waiting in a receiver. Mostly, a fake
 * clock is moved forward and tick() is called by hand, so nothing fires until both have happened;
 * the fires are then taken from the receiver and the task's state is read from the scheduler's
 * list. Task ids differ from run to run and jitter depends on them, so due times and orders are
 * computed from the ids or given enough slack. The last case runs the background tick task on the
 * real runtime instead.
 */
#include "scheduler/cron_scheduler.hpp"

#include <algorithm>
#include <limits>
#include <regex>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "scheduler/fake_clock.hpp"
#include "scheduler/jitter.hpp"

namespace uruz {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// Member order matters: parts is built from clock, and the two references bind into parts.
// Assigning to fires therefore replaces the receiver held in parts.
struct Fixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  CronScheduler::Parts parts = CronScheduler::create(clock);
  CronScheduler& scheduler = *parts.scheduler;
  ScheduledFireReceiver& fires = parts.fires;

  // Seconds from creation to a task's first due time.
  static uint64_t first_due(const std::string& id, uint64_t interval) {
    // Jitter depends only on the id and interval passed in, so the due time can be recomputed
    // here.
    return interval + compute_jitter(id, Interval(interval));
  }
  ScheduledTaskInfo info(const std::string& id) {
    for (auto& task : scheduler.list_tasks())
      if (task.id == id) return task;
    // An unknown id records a failure and yields an empty record, so callers that expect removal
    // ask exists() first.
    ADD_FAILURE() << "no task " << id;
    return {};
  }
  bool exists(const std::string& id) {
    auto tasks = scheduler.list_tasks();
    return std::any_of(tasks.begin(), tasks.end(), [&](auto& t) { return t.id == id; });
  }
};

TEST(CronScheduler, CreatesTasksWithEightHexDigitIdsDueAfterIntervalPlusJitter) {
  Fixture f;
  auto id = f.scheduler.create_task("check", Interval(600), true);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}"))) << id;
  auto info = f.info(id);
  EXPECT_EQ(info.prompt, "check");
  EXPECT_EQ(info.interval_secs, 600u);
  EXPECT_TRUE(info.recurring);
  EXPECT_EQ(info.fire_count, 0u);
  EXPECT_GE(info.next_fire_in_secs, 600u);
  EXPECT_LE(info.next_fire_in_secs, 659u);
  EXPECT_EQ(info.next_fire_in_secs, Fixture::first_due(id, 600));
  // The id and the remaining seconds vary between runs, so both are spliced into the expected
  // text.
  EXPECT_EQ(to_text(to_json(info)), R"({"id":")" + id +
                                        R"(","prompt":"check","interval_secs":600,"recurring":true,"fire_count":0,)"
                                        R"("next_fire_in_secs":)" +
                                        std::to_string(info.next_fire_in_secs) + "}");
}

TEST(CronScheduler, TickFiresADueTaskOnceAndReschedulesItFromTheFire) {
  Fixture f;
  auto id = f.scheduler.create_task("check", Interval(600), true);
  auto due = Fixture::first_due(id, 600);

  f.clock->advance(std::chrono::seconds(due - 1));
  f.scheduler.tick();
  EXPECT_EQ(f.fires.waiting(), 0u) << "not due one second early";

  f.clock->advance(1s);
  f.scheduler.tick();
  auto fired = f.fires.take_all();
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0], (ScheduledFire{id, "check"}));
  EXPECT_EQ(f.info(id).fire_count, 1u);
  // The clock stands exactly at the fire, so the whole period of interval plus the same jitter
  // lies ahead again.
  EXPECT_EQ(f.info(id).next_fire_in_secs, due) << "next due time counts from the fire";

  f.scheduler.tick();
  EXPECT_EQ(f.fires.waiting(), 0u) << "a rescheduled task is not due again at once";
}

TEST(CronScheduler, FiresOfATaskCoalesceWhileOneIsWaiting) {
  Fixture f;
  auto a = f.scheduler.create_task("a", Interval(60), true);
  auto b = f.scheduler.create_task("b", Interval(60), true);
  // Five periods pass with nobody taking the fires.
  for (int i = 0; i < 5; ++i) {
    // Adding both jitters to 61 seconds takes the clock past either task's period, whichever
    // jitter is larger.
    f.clock->advance(61s + std::chrono::seconds(compute_jitter(a, Interval(60)) + compute_jitter(b, Interval(60))));
    f.scheduler.tick();
  }
  EXPECT_EQ(f.fires.waiting(), 2u);
  // Four of the five periods found a fire still waiting; those neither queue another nor raise the
  // count.
  EXPECT_EQ(f.info(a).fire_count, 1u);
  auto taken = f.fires.take_all();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_NE(taken[0].task_id, taken[1].task_id);

  // Once taken, the next due time fires again.
  f.clock->advance(200s);
  f.scheduler.tick();
  EXPECT_EQ(f.fires.waiting(), 2u);
  EXPECT_EQ(f.info(a).fire_count, 2u);
}

TEST(CronScheduler, FiresPutBackGoAheadInTheirOrderUnlessTheirTaskFiredAgain) {
  Fixture f;
  auto a = f.scheduler.create_task("a", Interval(60), true);
  auto b = f.scheduler.create_task("b", Interval(60), true);
  auto c = f.scheduler.create_task("c", Interval(60), true);
  f.clock->advance(70s);
  f.scheduler.tick();
  auto taken = f.fires.take_all();
  ASSERT_EQ(taken.size(), 3u);
  // One of them comes due again while the three are out; the other two are not sent
  // and go back ahead of it, the one that fired again keeps its new fire.
  ASSERT_TRUE(f.scheduler.cancel_task(a) && f.scheduler.cancel_task(c));
  // Only b is left to fire again. It was rescheduled at 70 seconds, so 140 reaches its next due
  // time.
  f.clock->advance(70s);
  f.scheduler.tick();
  ASSERT_EQ(f.fires.waiting(), 1u);
  // All three go back, but the old fire of b is dropped in favour of the newer one already
  // waiting.
  f.fires.put_back(taken);
  std::vector<std::string> ids;
  for (auto& fire : f.fires.take_all()) ids.push_back(fire.task_id);
  std::vector<std::string> want;
  // The order in which the three fired is not assumed; a and c are expected in the order they were
  // taken.
  for (auto& fire : taken)
    if (fire.task_id != b) want.push_back(fire.task_id);
  want.push_back(b);
  EXPECT_EQ(ids, want);
}

TEST(CronScheduler, ARecurringTaskRetiresAfterTheFireThatFindsItThreeDaysOld) {
  Fixture f;
  auto id = f.scheduler.create_task("daily", Interval(86400), true);
  auto due = Fixture::first_due(id, 86400);  // a day plus 900 seconds
  std::vector<uint64_t> counts;
  size_t delivered = 0;
  // Three days are 259200 seconds. Fires come at 87300, 174600 and 261900, so the third is the
  // first past that age. The loop stops once the task is gone, and five rounds bound it if it
  // never retires.
  for (int day = 0; day < 5 && f.exists(id); ++day) {
    f.clock->advance(std::chrono::seconds(due));
    f.scheduler.tick();
    if (f.exists(id)) counts.push_back(f.info(id).fire_count);
    for (auto& fire : f.fires.take_all()) {
      EXPECT_EQ(fire.task_id, id);
      ++delivered;
    }
  }
  EXPECT_EQ(delivered, 3u) << "the retiring fire is still delivered";
  // Fires at 1d+900s and 2d+1800s keep it; the third, at 3d+2700s, is its last.
  EXPECT_EQ(counts, (std::vector<uint64_t>{1, 2}));
  EXPECT_FALSE(f.exists(id));
}

TEST(CronScheduler, AOneShotTaskIsRemovedAfterItsFire) {
  Fixture f;
  auto id = f.scheduler.create_task("once", Interval(10), false);
  EXPECT_FALSE(f.info(id).recurring);
  // One second beyond the interval has to cover the jitter of a ten-second task.
  f.clock->advance(11s);
  f.scheduler.tick();
  EXPECT_EQ(f.fires.take_all().size(), 1u);
  EXPECT_FALSE(f.exists(id));
}

TEST(CronScheduler, RefusesTheFiftyFirstTaskUntilOneIsCancelled) {
  Fixture f;
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(f.scheduler.create_task("p", Interval(60), true));
  try {
    f.scheduler.create_task("one too many", Interval(60), true);
    FAIL() << "the 51st task was accepted";
  } catch (const SchedulerError& e) {
    EXPECT_STREQ(e.what(), "maximum of 50 scheduled tasks reached; cancel one with /cron-cancel");
  }
  // The refused call must leave the existing 50 tasks as they were.
  EXPECT_EQ(f.scheduler.list_tasks().size(), 50u);
  EXPECT_TRUE(f.scheduler.cancel_task(ids[7]));
  EXPECT_NO_THROW(f.scheduler.create_task("fits again", Interval(60), true));
}

TEST(CronScheduler, RefusesIntervalsUnderOneSecondOrBeyondTheClock) {
  struct Case {
    uint64_t secs;
    const char* message;
  };
  // The value 2^62 still fits a signed 64-bit count of seconds, so a check on that conversion
  // alone would let it through.
  for (auto [secs, message] : std::array<Case, 3>{{
           {0, "interval must be at least 1 second"},
           {std::numeric_limits<uint64_t>::max(), "interval of 18446744073709551615 seconds is too long to schedule"},
           {uint64_t{1} << 62, "interval of 4611686018427387904 seconds is too long to schedule"},
       }}) {
    Fixture f;
    try {
      f.scheduler.create_task("p", Interval(secs), true);
      ADD_FAILURE() << secs << " was accepted";
    } catch (const SchedulerError& e) {
      EXPECT_STREQ(e.what(), message);
    }
    EXPECT_TRUE(f.scheduler.list_tasks().empty());
  }
  Fixture f;
  // About 3.15 billion seconds is accepted. Starting with 100ull keeps the product in 64 bits, as
  // it would overflow a 32-bit int.
  EXPECT_NO_THROW(f.scheduler.create_task("a century", Interval(100ull * 365 * 86400), true));
}

TEST(CronScheduler, ListsTasksSortedByIdAndCancelsOnlyKnownIds) {
  Fixture f;
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(f.scheduler.create_task(std::to_string(i), Interval(60), true));
  auto tasks = f.scheduler.list_tasks();
  ASSERT_EQ(tasks.size(), ids.size());
  std::sort(ids.begin(), ids.end());
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(tasks[i].id, ids[i]);

  // The letter z is not a hex digit, so this can never match a generated id.
  EXPECT_FALSE(f.scheduler.cancel_task("zzzzzzzz"));
  EXPECT_EQ(f.scheduler.list_tasks().size(), ids.size());
  EXPECT_TRUE(f.scheduler.cancel_task(ids[0]));
  EXPECT_FALSE(f.scheduler.cancel_task(ids[0]));
  EXPECT_EQ(f.scheduler.list_tasks().size(), ids.size() - 1);
}

TEST(CronScheduler, AFireAlreadyWaitingSurvivesCancellation) {
  Fixture f;
  auto id = f.scheduler.create_task("p", Interval(5), true);
  f.clock->advance(10s);
  f.scheduler.tick();
  // Cancelling removes the task from the list but leaves its fire in the receiver.
  EXPECT_TRUE(f.scheduler.cancel_task(id));
  auto fired = f.fires.take_all();
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].task_id, id);
}

TEST(CronScheduler, WithoutAReceiverFiresAreDroppedButTasksStillMoveOn) {
  Fixture f;
  auto id = f.scheduler.create_task("p", Interval(5), true);
  f.fires = ScheduledFireReceiver();
  f.clock->advance(10s);
  f.scheduler.tick();
  auto info = f.info(id);
  EXPECT_EQ(info.fire_count, 1u);
  // Counted from the fire at 10 seconds, the next due time is 15. Counted from the missed due time
  // at 5, nothing would remain.
  EXPECT_EQ(info.next_fire_in_secs, 5u);
}

TEST(CronScheduler, TheTickTaskFiresOnTheRuntimeAndDoesNotKeepTheSchedulerAlive) {
  auto clock = std::make_shared<FakeClock>();
  auto parts = CronScheduler::create(clock);
  parts.scheduler->create_task("tick", Interval(5), true);
  // The task is made due on the fake clock before starting, so the first background tick finds it
  // ready.
  clock->advance(10s);
  CronScheduler::start(parts.scheduler);

  // The first tick comes a second after start; wait generously on a loaded machine.
  auto fire = runtime::block_on([&]() -> asio::awaitable<std::optional<ScheduledFire>> {
    // Polls for up to about 60 seconds of real time. The closure is a temporary that lives until
    // block_on returns, so its captured references stay valid while the coroutine is suspended.
    for (int i = 0; i < 600; ++i) {
      if (auto f = parts.fires.try_recv()) co_return f;
      co_await runtime::sleep(100ms);
    }
    co_return std::nullopt;
  }());
  ASSERT_TRUE(fire);
  EXPECT_EQ(fire->prompt, "tick");

  std::weak_ptr<CronScheduler> weak = parts.scheduler;
  // This drops the test's own strong reference, so the weak pointer expires only if the tick task
  // holds none.
  parts.scheduler.reset();
  EXPECT_TRUE(weak.expired()) << "the running tick task holds the scheduler";
}

}  // namespace
}  // namespace uruz
