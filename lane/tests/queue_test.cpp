/*
 * Checks the command queue from single dispatch passes up to concurrent submissions and the end of
 * its scheduler. Tests that need exact steps call the passes by hand through ManualQueue; tests of
 * whole outcomes use RunningQueue, whose scheduler runs by itself, and wait with a time limit.
 * Both subscribe to the emitter before a command is submitted. Draining the subscription takes
 * what has arrived so far, so each check sees the events since the previous drain.
 */
#include "lane/queue.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "lane/manager.hpp"
#include "lane_test_support.hpp"
#include "process/process.hpp"

namespace uruz::lane {
namespace {

using namespace std::chrono;
using namespace testing;
using runtime::block_on;
using Keys = std::vector<std::string>;

// A queue driven pass by pass, without its scheduler.
struct ManualQueue {
  // Declared first because queue and seen are initialised from it, and members are built in
  // declaration order.
  EventEmitter events{1000};
  std::shared_ptr<CommandQueue> queue = CommandQueue::create(events, 100);
  runtime::BroadcastReceiver<LaneEvent> seen = events.subscribe();

  void lane(std::string id, LaneConfig config, uint8_t priority) {
    block_on(queue->register_lane(std::make_shared<Lane>(std::move(id), std::move(config), priority)));
  }
  OutcomeReceiver submit(std::string lane, std::unique_ptr<Command> command) {
    return block_on(queue->submit(std::move(lane), std::move(command)));
  }
  // Returns once the pass is over, so a test can look at the events and counts straight away
  // without waiting.
  void pass() { block_on(queue->schedule_next()); }
  // The lanes of the "queue.command.started" events since the last call.
  Keys started() {
    Keys out;
    // The drain also discards events with other keys, so a test cannot look for them after this
    // call.
    for (const auto& e : drain(seen))
      if (e.key == "queue.command.started") out.push_back(e.payload.at("lane_id"));
    return out;
  }
};

TEST(CommandQueue, APassDispatchesOneCommandFromTheMostUrgentLaneThatCanTakeIt) {
  ManualQueue q;
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Registered first but with the larger number: the pass must go by priority, where a smaller
  // number is more urgent, and not by the order of registration.
  q.lane("low", LaneConfig(1, 4), 5);
  q.lane("high", LaneConfig(1, 1), 1);
  // Held commands stay active until release is set, so the active counts below cannot change
  // between passes.
  for (int i = 0; i < 2; ++i) q.submit("low", held(release));
  for (int i = 0; i < 2; ++i) q.submit("high", held(release));
  drain(q.seen);
  q.pass();
  EXPECT_EQ(q.started(), Keys{"high"});  // priority 1 first, one command per pass
  q.pass();
  EXPECT_EQ(q.started(), Keys{"low"});  // "high" is at its limit: skipped within the pass
  q.pass();
  EXPECT_EQ(q.started(), Keys{"low"});
  auto status = block_on(q.queue->status());
  // Three passes started three of the four commands: the one left waits behind the single slot of
  // "high".
  EXPECT_EQ(status.at("high").pending, 1u);
  EXPECT_EQ(status.at("high").active, 1u);
  EXPECT_EQ(status.at("low").pending, 0u);
  EXPECT_EQ(status.at("low").active, 2u);
  // Lets the held commands finish. The flag is shared, so it stays valid for a command that
  // outlives this scope.
  release->store(true);
}

TEST(CommandQueue, PressureIsReportedWhenTheThresholdIsReachedAndIdleWhenEmpty) {
  ManualQueue q;
  // A limit of 100 keeps concurrency out of the way: each pass can dispatch, and the depth falls
  // by one.
  q.lane("busy", LaneConfig(1, 100).with_pressure_threshold(3), 1);
  auto pressure_events = [&] {
    Keys out;
    for (const auto& e : drain(q.seen))
      if (e.key == "queue.lane.pressure" || e.key == "queue.lane.idle") out.push_back(e.key);
    return out;
  };
  // The depth is judged before the pass dispatches, so three waiting commands meet the threshold
  // of 3; the pass then leaves two.
  for (int i = 0; i < 3; ++i) q.submit("busy", returning(i));
  q.pass();  // sees 3
  EXPECT_EQ(pressure_events(), Keys{"queue.lane.pressure"});
  // Two left and three new make 5, above the threshold again, but the lane is already under
  // pressure and does not report it twice. Falling below 3 does not end the pressure either; only
  // an empty lane does.
  for (int i = 0; i < 3; ++i) q.submit("busy", returning(i));
  // Each pass sees one fewer: 5, 4, 3, 2, 1; none of them changes anything.
  for (int depth = 5; depth >= 1; --depth) {
    q.pass();
    EXPECT_EQ(pressure_events(), Keys{}) << "depth " << depth;
  }
  // The previous pass saw 1 and took that last command, so this is the first to find the lane
  // empty. The one after finds it empty too and stays silent, as idle is reported on the change
  // only.
  q.pass();  // sees 0
  EXPECT_EQ(pressure_events(), Keys{"queue.lane.idle"});
  q.pass();
  EXPECT_EQ(pressure_events(), Keys{});
}

TEST(CommandQueue, AnUnknownLaneIsRefusedAndNothingHappens) {
  ManualQueue q;
  q.lane("query", LaneConfig(1, 1), 1);
  try {
    q.submit("nope", returning(1));
    ADD_FAILURE() << "accepted";
  } catch (const LaneError& error) {
    EXPECT_EQ(error.kind(), LaneError::Kind::LaneNotFound);
    EXPECT_STREQ(error.what(), "Lane not found: nope");
  }
  // The lane has to be looked up before an event goes out or a count changes, so a refused
  // submission leaves no trace.
  EXPECT_TRUE(drain(q.seen).empty());
  EXPECT_EQ(block_on(q.queue->status()).at("query").pending, 0u);
}

// A started queue with one lane, events recorded.
struct RunningQueue {
  explicit RunningQueue(LaneConfig config, std::optional<size_t> dlq = 10) {
    queue = CommandQueue::create(events, dlq);
    // The lane is registered before the scheduler starts, so even its first pass finds it.
    block_on(queue->register_lane(std::make_shared<Lane>("work", std::move(config), 1)));
    queue->start_scheduler();
  }
  // These two are built before the constructor body runs, so the subscription exists before the
  // queue can emit.
  EventEmitter events{1000};
  runtime::BroadcastReceiver<LaneEvent> seen = events.subscribe();
  std::shared_ptr<CommandQueue> queue;
};

TEST(CommandQueue, ReportsEachCommandsRoadToItsOutcome) {
  // Two retries after 10 ms and 20 ms: three runs in all, short enough to keep the test quick.
  const auto quick_retries = RetryPolicy{2, milliseconds(10), seconds(1), 2.0};
  struct Case {
    std::string_view name;
    LaneConfig config;
    // A factory rather than a command, because submit takes ownership of a unique_ptr and the
    // table is const.
    std::function<std::unique_ptr<Command>()> command;
    Keys want;
    std::string error;  // empty: success
    // Counts runs, not retries: two retries make 3, none makes 1.
    uint32_t dead_letter_attempts;
  };
  const std::array<Case, 4> cases{{
      {"success",
       LaneConfig(1, 1),
       [] { return returning(42); },
       {"queue.command.submitted", "queue.command.started", "queue.command.completed"},
       "",
       0},
      {"retries into a dead letter",
       LaneConfig(1, 1).with_retry_policy(quick_retries),
       [] { return failing("boom"); },
       {"queue.command.submitted", "queue.command.started", "queue.command.retry", "queue.command.started",
        "queue.command.retry", "queue.command.started", "queue.command.dead_lettered", "queue.command.failed"},
       "Command execution error: boom",
       3},
      {"no retries",
       LaneConfig(1, 1),
       [] { return failing("boom"); },
       {"queue.command.submitted", "queue.command.started", "queue.command.dead_lettered", "queue.command.failed"},
       "Command execution error: boom",
       1},
      {"time-out on the last attempt",
       LaneConfig(1, 1).with_timeout(milliseconds(50)).with_retry_policy({1, milliseconds(10), seconds(1), 1.0}),
       [] {
         // Sleeps far past the 50 ms limit, so only the time-out can end it. A first attempt that
         // times out shows up as a retry; the time-out event belongs to the last one, and it takes
         // the place of the failed event.
         return std::make_unique<FnCommand>([](int) -> boost::asio::awaitable<Json> {
           co_await runtime::sleep(seconds(30));
           co_return Json(1);
         });
       },
       {"queue.command.submitted", "queue.command.started", "queue.command.retry", "queue.command.started",
        "queue.command.dead_lettered", "queue.command.timeout"},
       "Command timed out after 50ms",
       2},
  }};
  for (const auto& c : cases) {
    // A fresh queue for each case, so the events and dead letters found below belong to this case
    // alone.
    RunningQueue q(c.config);
    auto receiver = block_on(q.queue->submit("work", c.command()));
    auto outcome = outcome_within(receiver, seconds(10));
    ASSERT_TRUE(outcome) << c.name;
    // Drained as soon as the outcome is in, which works only if the closing event is emitted
    // before the outcome is sent.
    auto events = drain(q.seen);
    EXPECT_EQ(keys(events), c.want) << c.name;
    const auto letters = q.queue->dead_letters()->list();
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<Json>(*outcome)) << c.name;
      EXPECT_EQ(std::get<Json>(*outcome), 42);
      EXPECT_TRUE(letters.empty());
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<LaneError>(*outcome)) << c.name;
    EXPECT_EQ(std::get<LaneError>(*outcome).what(), c.error) << c.name;
    EXPECT_EQ(events.back().payload.at("error"), c.error) << c.name;
    // Every event of the command names the same command id.
    for (size_t i = 1; i < events.size(); ++i)
      EXPECT_EQ(events[i].payload.at("command_id"), events[1].payload.at("command_id")) << c.name;
    // Attempt numbers in retry events start at 1 and go up by one: the case with three runs
    // reports 1 and then 2.
    for (size_t i = 0, retry = 0; i < events.size(); ++i) {
      if (events[i].key == "queue.command.retry") {
        EXPECT_EQ(events[i].payload.at("attempt"), ++retry) << c.name;
      }
    }
    ASSERT_EQ(letters.size(), 1u) << c.name;
    EXPECT_EQ(letters[0].error, c.error);
    EXPECT_EQ(letters[0].attempts, c.dead_letter_attempts);
    EXPECT_EQ(letters[0].lane_id, "work");
    // The id ties the dead letter to the command's events, so a failure can be followed across
    // both.
    EXPECT_EQ(letters[0].command_id, events[1].payload.at("command_id"));
  }
}

TEST(CommandQueue, ATimedOutAttemptIsCancelledBeforeItsOutcomeIsSent) {
  RunningQueue q(LaneConfig(1, 1).with_timeout(milliseconds(100)));
  // Shared and atomic: the command writes these from the queue's side while the test reads them,
  // and the command may outlive this scope.
  auto pid = std::make_shared<std::atomic<pid_t>>(0);
  auto saw_cancel = std::make_shared<std::atomic<bool>>(false);
  auto command = std::make_unique<FnCommand>([pid, saw_cancel](int) -> boost::asio::awaitable<Json> {
    ProcessSpec launch;
    launch.program = "sleep";
    launch.args = {"30"};
    auto executor = co_await boost::asio::this_coro::executor;
    auto child = ChildProcess::spawn(executor, launch);
    pid->store(child->pid());
    try {
      // Cancellation comes out of the wait as an exception. It is noted and thrown on, as
      // swallowing it would let the body return "finished" like a success.
      co_await child->wait();
    } catch (...) {
      saw_cancel->store(true);
      throw;
    }
    co_return Json("finished");
  });
  auto receiver = block_on(q.queue->submit("work", std::move(command)));
  auto outcome = outcome_within(receiver, seconds(10));
  ASSERT_TRUE(outcome && std::holds_alternative<LaneError>(*outcome));
  EXPECT_EQ(std::get<LaneError>(*outcome).kind(), LaneError::Kind::Timeout);
  // Read without polling on purpose: the flag must already be set when the outcome arrives, which
  // is what shows that the cancellation came first.
  EXPECT_TRUE(saw_cancel->load());
  // Dropping the cancelled work killed the child's group: it is gone or a zombie
  // soon, long before its 30 seconds.
  auto dead = [&] {
    const std::string path = "/proc/" + std::to_string(pid->load()) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // reaped
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return true;  // went while being read
    // The line looks like "123 (sleep) Z ...", with the state right after the closing parenthesis.
    // Z is a process that has ended but has not been reaped, which counts as dead here. The state
    // comes early, so a cut-off read still contains it.
    return std::string_view(text, static_cast<size_t>(n)).find(") Z") != std::string_view::npos;
  };
  // Polls for about two seconds, since the kill may take effect a little after the answer. That is
  // far below 30 s, so a child ending by itself cannot pass the test.
  for (int i = 0; i < 200 && !dead(); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(dead());
}

// Asks `ready` every millisecond for up to ten seconds; true once it said so.
bool soon(const std::function<bool()>& ready) {
  for (int i = 0; i < 10000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return false;
}

TEST(CommandQueue, ACancelledCommandEndsWhereverItIsWithoutRetryOrDeadLetter) {
  // Where the command stands when the cancellation reaches it; each place needs its own way of
  // noticing the token.
  enum class Where { NotYetSubmitted, WaitingInAFullLane, Running, WaitingForARetry };
  struct Case {
    std::string_view name;
    Where where;
    // Runs of the body over the whole test: 0 if it was cancelled before starting, 1 otherwise. A
    // retry after the cancellation would make it 2.
    int want_runs;
  };
  const std::array<Case, 4> cases{{
      {"cancelled before submission", Where::NotYetSubmitted, 0},
      {"waiting behind a full lane", Where::WaitingInAFullLane, 0},
      {"running", Where::Running, 1},
      {"waiting for a retry", Where::WaitingForARetry, 1},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Retries are allowed; the one a failed attempt waits for comes only after a minute.
    RunningQueue q(LaneConfig(1, 1).with_retry_policy({3, seconds(60), seconds(60), 1.0}));
    auto release = std::make_shared<std::atomic<bool>>(false);
    // Takes the lane's only slot. The scheduler runs by itself, so the test waits until the
    // blocker is active before it submits the command that must stay behind it.
    if (c.where == Where::WaitingInAFullLane) {
      block_on(q.queue->submit("work", held(release)));
      ASSERT_TRUE(soon([&] { return block_on(q.queue->status()).at("work").active == 1; }));
    }
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto saw_cancel = std::make_shared<std::atomic<bool>>(false);
    const bool fails = c.where == Where::WaitingForARetry;
    auto body = [saw_cancel, fails](int) -> boost::asio::awaitable<Json> {
      // Fails at once, so the command spends the rest of the case waiting out the 60 s before its
      // retry.
      if (fails) throw LaneError::command_error("try again later");
      try {
        co_await runtime::sleep(seconds(60));
      } catch (...) {
        saw_cancel->store(true);
        throw;
      }
      co_return Json("slept");
    };
    runtime::CancellationToken cancel;
    // A token cancelled beforehand does not make submit throw: the command is accepted and
    // answered through its receiver like the others.
    if (c.where == Where::NotYetSubmitted) cancel.cancel();
    // Clears the blocker's events, so those checked at the end belong to the cancelled command.
    drain(q.seen);
    // FnCommand is given the counter to count its runs; the body itself does not touch it.
    auto receiver = block_on(q.queue->submit("work", std::make_unique<FnCommand>(body, "test", runs), cancel));
    if (c.where == Where::WaitingInAFullLane) {
      EXPECT_EQ(block_on(q.queue->status()).at("work").pending, 1u);
    }
    if (c.where == Where::Running) {
      // Without this wait the cancellation could catch the command while still queued, and both
      // the run count and saw_cancel would come out differently.
      ASSERT_TRUE(soon([&] { return runs->load() == 1; }));
    }
    if (c.where == Where::WaitingForARetry) {
      // The drain throws events away as it looks, so the predicate has to answer true in the very
      // call that sees the retry event.
      ASSERT_TRUE(soon([&] {
        for (const auto& e : drain(q.seen))
          if (e.key == "queue.command.retry") return true;
        return false;
      }));
    }
    // For the case cancelled before submission this is a second call, which must change nothing.
    cancel.cancel();
    // Ten seconds is well short of both the 60 s sleep and the 60 s retry delay, so an answer in
    // time can only come from the cancellation.
    auto outcome = outcome_within(receiver, seconds(10));
    ASSERT_TRUE(outcome) << "the cancelled command was not answered";
    ASSERT_TRUE(std::holds_alternative<LaneError>(*outcome));
    EXPECT_STREQ(std::get<LaneError>(*outcome).what(), "Command cancelled");
    // Only a running body is there to see the exception; in the other places the command ends
    // without its code being entered again.
    EXPECT_EQ(saw_cancel->load(), c.where == Where::Running);
    auto events = drain(q.seen);
    ASSERT_FALSE(events.empty());
    // A cancellation is reported as a failure. The blocker, where there is one, is still held at
    // this point, so it cannot have added a later event.
    EXPECT_EQ(events.back().key, "queue.command.failed");
    EXPECT_EQ(events.back().payload.at("error"), "Command cancelled");
    for (const auto& e : events) EXPECT_NE(e.key, "queue.command.dead_lettered");
    EXPECT_TRUE(q.queue->dead_letters()->list().empty());
    auto status = block_on(q.queue->status()).at("work");
    EXPECT_EQ(status.pending, 0u);

    // A command submitted after it runs once the lane is free; the cancelled one
    // was never queued again ahead of it.
    release->store(true);
    // The lane has one slot, so this command can be answered only if the cancelled one gave its
    // slot back.
    auto later = block_on(q.queue->submit("work", returning("later")));
    auto after = outcome_within(later, seconds(10));
    ASSERT_TRUE(after && std::holds_alternative<Json>(*after));
    EXPECT_EQ(runs->load(), c.want_runs);
    // Checked right after the answer, so the slot must be freed before the outcome is sent.
    EXPECT_EQ(block_on(q.queue->status()).at("work").active, 0u);
  }
}

TEST(CommandQueue, IdlePassesSpendNoRateLimitTokens) {
  // Five tokens, refilled one per two seconds.
  RunningQueue q(LaneConfig(1, 5).with_rate_limit(5, seconds(10)));
  // If empty passes took tokens, these would use up all five, and 200 ms earns back only a tenth
  // of one.
  std::this_thread::sleep_for(milliseconds(200));  // some twenty empty passes
  std::vector<OutcomeReceiver> receivers;
  for (int i = 0; i < 5; ++i) receivers.push_back(block_on(q.queue->submit("work", returning(i))));
  // The bucket is still full: the burst goes one per pass, not one per two seconds.
  const auto deadline = steady_clock::now() + milliseconds(1500);
  // All five share one deadline of 1.5 s. A new token takes 2 s, so they can meet it only with the
  // tokens the bucket started with.
  for (auto& receiver : receivers) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    // Clamped at zero, so once the deadline has passed a receiver is still asked whether its
    // answer is already there.
    EXPECT_TRUE(outcome_within(receiver, std::max(left, milliseconds(0))));
  }
  // And then it is empty.
  auto sixth = block_on(q.queue->submit("work", returning(6)));
  EXPECT_FALSE(outcome_within(sixth, milliseconds(300)));
}

TEST(CommandQueue, ConcurrentSubmissionsAreEachRunAndAnsweredOnce) {
  RunningQueue q(LaneConfig(1, 8));
  constexpr int kThreads = 8, kEach = 6;
  std::vector<std::shared_ptr<std::atomic<int>>> runs;
  // Filled before the threads start, so they only read this vector and need no lock.
  for (int i = 0; i < kThreads * kEach; ++i) runs.push_back(std::make_shared<std::atomic<int>>(0));
  // One inner list per thread, all created beforehand: each thread appends to its own and never
  // resizes the outer vector.
  std::vector<std::vector<OutcomeReceiver>> receivers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Numbers the 48 commands from 0 to 47, for example thread 7, command 5: 7 * 6 + 5 = 47.
        // Each returns its number, so an answer sent to the wrong receiver shows.
        const int n = t * kEach + i;
        auto command = std::make_unique<FnCommand>([n](int) -> boost::asio::awaitable<Json> { co_return Json(n); },
                                                   "test", runs[n]);
        receivers[t].push_back(block_on(q.queue->submit("work", std::move(command))));
      }
    });
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      auto outcome = outcome_within(receivers[t][i], seconds(10));
      ASSERT_TRUE(outcome && std::holds_alternative<Json>(*outcome));
      EXPECT_EQ(std::get<Json>(*outcome), t * kEach + i);
    }
  // Exactly one: 0 would be a command answered without running, 2 one dispatched twice.
  for (auto& count : runs) EXPECT_EQ(count->load(), 1);
  auto status = block_on(q.queue->status());
  EXPECT_EQ(status.at("work").pending, 0u);
  EXPECT_EQ(status.at("work").active, 0u);
}

// Whether the count of running schedulers comes to `want` within a second.
bool schedulers_come_to(size_t want) {
  // Polled because a scheduler ends some time after its queue is released, not within the release
  // itself.
  for (int i = 0; i < 200 && CommandQueue::running_schedulers() != want; ++i)
    std::this_thread::sleep_for(milliseconds(5));
  return CommandQueue::running_schedulers() == want;
}

TEST(CommandQueue, TheSchedulerEndsOnceTheQueueIsReleased) {
  // Queues of earlier tests are gone by now: each test releases its own.
  ASSERT_TRUE(schedulers_come_to(0));
  auto queue = CommandQueue::create(EventEmitter(10));
  EXPECT_TRUE(queue->start_scheduler());
  // A second start is refused, and the count of 1 below confirms that no second loop was launched.
  EXPECT_FALSE(queue->start_scheduler());
  EXPECT_EQ(CommandQueue::running_schedulers(), 1u);
  // Watches the queue without keeping it alive. If the scheduler owned the queue, the reset would
  // not destroy it and neither check below would hold.
  std::weak_ptr<CommandQueue> weak = queue;
  queue.reset();
  EXPECT_TRUE(schedulers_come_to(0));
  // Looked at after the scheduler has ended, since a pass still under way may hold the queue for a
  // moment.
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace uruz::lane
