#include "runtime/caller_first.hpp"

#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace uruz::runtime {
namespace {

using namespace std::chrono_literals;

struct Where {
  std::thread::id before_wait;
  std::thread::id after_wait;
  bool worker_after_wait = false;
};

// The wait outlasts what the caller has left to do before it hands the task over
// even when a loaded machine holds the caller back: a wait that ends before the
// hand-over resumes on the caller, as it should.
asio::awaitable<Where> note_threads(bool wait) {
  Where where;
  where.before_wait = std::this_thread::get_id();
  if (wait) co_await sleep(200ms);
  where.after_wait = std::this_thread::get_id();
  where.worker_after_wait = Runtime::on_worker_thread();
  co_return where;
}

// A task's steps run on the caller until it first waits, then on the workers; its
// value and its exception come back either way.
TEST(CallerFirst, StepsRunOnTheCallerUntilTheFirstWaitThenOnTheWorkers) {
  const auto caller = std::this_thread::get_id();
  Where quick = run_caller_first(note_threads(false));
  EXPECT_EQ(quick.before_wait, caller);
  EXPECT_EQ(quick.after_wait, caller);
  Where waited = run_caller_first(note_threads(true));
  EXPECT_EQ(waited.before_wait, caller);
  EXPECT_TRUE(waited.worker_after_wait);

  auto fails = []() -> asio::awaitable<void> {
    co_await sleep(1ms);
    throw std::runtime_error("gone wrong");
  };
  EXPECT_THROW(run_caller_first(fails()), std::runtime_error);
  EXPECT_FALSE(serving_caller_first_task());
}

// The first wait often ends on another thread while the caller is still handing
// the task over: the task ends every time, none is lost between the two.
TEST(CallerFirst, AWaitEndingDuringTheHandOverIsNeverLost) {
  constexpr int kRounds = 20000;
  auto [tx, rx] = channel<int>(4);
  std::thread producer([tx = std::move(tx)]() mutable {
    std::minstd_rand random(9);
    for (int i = 0; i < kRounds; ++i) {
      for (volatile unsigned spin = random() % 500; spin > 0; --spin) {
      }
      block_on(tx.send(i));
    }
  });
  auto next = [](Receiver<int>& r) -> asio::awaitable<std::optional<int>> { co_return co_await r.recv(); };
  for (int i = 0; i < kRounds; ++i) ASSERT_EQ(run_caller_first(next(rx)), i);
  producer.join();
}

asio::awaitable<int> at_once() { co_return 1; }

// Time-outs of no time whose operations end at once, in a task that runs on the
// caller: the timer fires as the operation ends, and its cancellation reaches the
// operation through a step the caller's queue runs later, after the time-out has
// returned. That step must still find the race's memory alive (the sanitizer
// presets see it otherwise). Each time-out gives the value or nothing.
TEST(CallerFirst, ATimeOutFiringAsItsOperationEndsLeavesNothingBehind) {
  constexpr int kRounds = 2000;
  auto rounds = []() -> asio::awaitable<int> {
    int answered = 0;
    for (int i = 0; i < kRounds; ++i) {
      auto op = at_once();
      auto got = co_await timeout(0ms, std::move(op));
      if (got) answered += *got;
    }
    co_return answered;
  };
  for (int task = 0; task < 5; ++task) EXPECT_LE(run_caller_first(rounds()), kRounds);
}

}  // namespace
}  // namespace uruz::runtime
