#include "py/blocking.hpp"

#include <algorithm>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "error.hpp"
#include "python_env.hpp"
#include "runtime/time.hpp"

namespace uruz::py {
namespace {

using test::other_thread_names;
using test::take_error;

asio::awaitable<int> answer() { co_return 42; }

asio::awaitable<int> failing() {
  throw CodeError::session("no such session");
  co_return 0;
}

size_t workers_named(const std::vector<std::string>& names) {
  return static_cast<size_t>(std::count(names.begin(), names.end(), "rir-uruz-worker"));
}

TEST(BlockingCall, ReturnsTheEngineResult) { EXPECT_EQ(block_on(answer(), "Answer failed: {}"), 42); }

TEST(BlockingCall, RaisesEngineErrorsWithTheMethodTemplate) {
  EXPECT_THROW(block_on(failing(), "Agent execution failed: {}"), Raised);
  EXPECT_EQ(take_error(), "RuntimeError: Agent execution failed: Session error: no such session");
  // The lock is back and the module still works on this thread.
  EXPECT_EQ(block_on(answer(), "{}"), 42);
}

TEST(BlockingCall, ReleasesTheInterpreterLockWhileItWaits) {
  // The job takes the interpreter lock on a runtime thread: it can only finish
  // when the waiting caller has given the lock up.
  auto job = []() -> asio::awaitable<bool> {
    auto done = co_await runtime::timeout(std::chrono::seconds(60), runtime::spawn_blocking([] {
                                            GilHold hold;
                                            return PyRun_SimpleString("ran_while_waiting = True") == 0;
                                          }));
    co_return done.value_or(false);
  };
  EXPECT_TRUE(block_on(job(), "{}"));
}

// Where a wait could never end, a nested blocking call raises instead: on one of
// the runtime's own threads, and in a Python callback that a call's first steps
// run on the calling thread (a hook before the first wait), which serves the call
// it would wait behind.
TEST(BlockingCall, RefusesToBlockWhereTheWaitCouldNeverEnd) {
  auto nested = [] {
    GilHold hold;
    try {
      block_on(answer(), "{}");
      return std::string("blocked");
    } catch (const Raised&) {
      return take_error();
    }
  };
  auto on_the_pool = [&]() -> asio::awaitable<std::string> { co_return co_await runtime::spawn_blocking(nested); };
  auto in_the_first_steps = [&]() -> asio::awaitable<std::string> { co_return nested(); };
  const std::string pool_error = block_on(on_the_pool(), "{}");
  const std::string first_steps_error = block_on(in_the_first_steps(), "{}");
  for (const std::string& error : {pool_error, first_steps_error})
    EXPECT_TRUE(error.starts_with("RuntimeError: Cannot block on the rir_uruz runtime from one of its own threads"))
        << error;
}

TEST(BlockingCall, TheFirstCallStartsTheNamedWorkers) {
  EXPECT_EQ(workers_named(other_thread_names()), 0u);
  EXPECT_FALSE(runtime::Runtime::started());
  block_on(answer(), "{}");
  auto names = other_thread_names();
  EXPECT_EQ(workers_named(names), 2 * runtime::usable_cpus());
  for (const auto& name : names) EXPECT_EQ(name, "rir-uruz-worker");
}

TEST(BlockingCall, RacingFirstCallersMakeOneRuntime) {
  ASSERT_FALSE(runtime::Runtime::started());
  auto which = []() -> asio::awaitable<runtime::Runtime*> { co_return &runtime::Runtime::get(); };
  std::latch start(2);
  runtime::Runtime* seen[2] = {nullptr, nullptr};
  {
    GilRelease release;
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) {
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        GilHold hold;
        seen[i] = block_on(which(), "{}");
      });
    }
    for (auto& caller : callers) caller.join();
  }
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(workers_named(other_thread_names()), 2 * runtime::usable_cpus());
}

}  // namespace
}  // namespace uruz::py
