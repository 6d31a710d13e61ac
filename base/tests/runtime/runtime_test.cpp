/*
 * Exercises the worker threads, the blocking pool and TaskSet through small coroutines that the
 * test thread mostly starts and waits for with block_on. The tests share the one Runtime that
 * Runtime::get returns, so a test that fills the blocking pool has to release it before it ends.
 * Results come back as the coroutine's value. State that a job or task may still touch after the
 * test has moved on is held by shared_ptr, or moved into the task.
 */
#include "runtime/runtime.hpp"

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "runtime/task_set.hpp"
#include "runtime/time.hpp"

namespace uruz::runtime {
namespace {

using namespace std::chrono_literals;

// Reads the kernel's name for each thread of this process, one comm file per entry of
// /proc/self/task. A thread that ends between the listing and the open leaves an empty name, which
// matches no worker.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  while (auto* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

TEST(Runtime, StartsTwiceTheUsableCpusAsNamedWorkers) {
  Runtime& rt = Runtime::get();
  EXPECT_EQ(&rt, &Runtime::get());
  EXPECT_EQ(rt.worker_count(), 2 * usable_cpus());
  block_on([]() -> asio::awaitable<void> { co_return; }());
  size_t named = 0;
  for (const auto& name : thread_names())
    if (name == "rir-uruz-worker") ++named;
  // A lower bound: the name has 15 characters, the most Linux keeps for a thread, so a longer name
  // cut to the same text would be counted too.
  EXPECT_GE(named, rt.worker_count());
}

TEST(Runtime, BlockOnFromAWorkerFailsInsteadOfDeadlocking) {
  // The outer coroutine runs on a worker, which makes the inner block_on a call from a worker. The
  // error is caught there and its text carried out as the coroutine's value.
  std::string message = block_on([]() -> asio::awaitable<std::string> {
    try {
      block_on([]() -> asio::awaitable<int> { co_return 1; }());
    } catch (const CodeError& e) {
      co_return e.what();
    }
    co_return "no error";
  }());
  EXPECT_NE(message.find("Cannot block on the runtime from one of its own worker threads"), std::string::npos)
      << message;
}

TEST(Runtime, BlockOnCarriesValuesAndExceptions) {
  EXPECT_EQ(block_on([]() -> asio::awaitable<int> { co_return 42; }()), 42);
  EXPECT_THROW(block_on([]() -> asio::awaitable<void> {
                 throw std::runtime_error("boom");
                 // Makes the lambda a coroutine, so the exception is raised while block_on runs it
                 // and not while its argument is being built.
                 co_return;
               }()),
               std::runtime_error);
}

TEST(Runtime, SpawnBlockingRunsOffTheWorkersAndReturnsItsResult) {
  auto [on_worker, value] = block_on([]() -> asio::awaitable<std::pair<bool, int>> {
    int v = co_await spawn_blocking([] { return 7; });
    // The flag is read inside the job, so it describes the thread that runs the job and not the
    // coroutine that awaits it.
    bool worker = co_await spawn_blocking([] { return Runtime::on_worker_thread(); });
    co_return std::pair{worker, v};
  }());
  EXPECT_FALSE(on_worker);
  EXPECT_EQ(value, 7);
  EXPECT_THROW(block_on(spawn_blocking([]() -> int { throw std::logic_error("bad"); })), std::logic_error);
}

TEST(Runtime, TimerFiresWhileTheBlockingPoolIsBusy) {
  // With 4 usable CPUs this is 8 jobs. The wait on `started` below ends only when all of them are
  // blocked at once, so the pool needs at least that many threads.
  const size_t jobs = 2 * usable_cpus();
  // Shared with the jobs, which still use it after the test has released them.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<size_t> started{0};
  };
  auto gate = std::make_shared<Gate>();
  // The names bind by position and must follow the order of Gate's members.
  auto& [m, cv, release, started] = *gate;
  for (size_t i = 0; i < jobs; ++i) {
    Runtime::get().post_blocking([gate] {
      gate->started++;
      std::unique_lock lock(gate->m);
      gate->cv.wait(lock, [&] { return gate->release; });
    });
  }
  while (started < jobs) std::this_thread::sleep_for(1ms);
  // A short sleep on the workers completes although every blocking thread is taken.
  auto fired = block_on([]() -> asio::awaitable<bool> {
    co_await sleep(20ms);
    co_return true;
  }());
  EXPECT_TRUE(fired);
  {
    // The flag changes under the mutex: a job that has just found it false is then already waiting
    // when notify_all comes, and cannot miss the wake-up.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
}

TEST(Runtime, SpawnBlockingWaitCanTimeOut) {
  // Giving up the wait at 20 ms does not stop the job, which sleeps on for 3 s and then writes
  // this flag. The job therefore holds its own share of it, as the test may be over by then.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto r = block_on([finished]() -> asio::awaitable<bool> {
    auto job = [finished] {
      std::this_thread::sleep_for(3s);
      *finished = true;
      return 1;
    };
    auto wait = spawn_blocking(std::move(job));
    auto v = co_await timeout(20ms, std::move(wait));
    co_return v.has_value();
  }());
  EXPECT_FALSE(r);
  EXPECT_FALSE(finished->load());  // the caller was resumed long before the job ended
}

// The branches of `a || b` share the task's cancellation slots and the operator's
// state, so a task's parts must never run on two threads at once, whether the task
// came from block_on or from spawn.
asio::awaitable<void> mark_inside(int& inside, bool& overlapped, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    // A branch that is alone inside counts 1; a count of 2 means the other branch is between its
    // increment and its decrement on another thread.
    if (++inside != 1) overlapped = true;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    --inside;
    // Goes back through the executor's queue so that the other branch gets its turn. The count was
    // lowered first, so taking turns is not mistaken for overlapping.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

// Both branches hold references to this coroutine's locals. That works because `&&` resumes the
// coroutine only after both have ended.
asio::awaitable<bool> branches_overlap() {
  using namespace asio::experimental::awaitable_operators;
  int inside = 0;
  bool overlapped = false;
  auto a = mark_inside(inside, overlapped, 200);
  auto b = mark_inside(inside, overlapped, 200);
  co_await (std::move(a) && std::move(b));
  co_return overlapped;
}

TEST(Runtime, ATasksBranchesNeverRunAtOnce) {
  EXPECT_FALSE(block_on(branches_overlap()));
  std::promise<bool> spawned;
  auto outcome = spawned.get_future();
  // The promise is a parameter, so it lives in the coroutine's frame and not in the closure, and
  // lasts as long as the spawned task.
  auto task = [](std::promise<bool> done) -> asio::awaitable<void> { done.set_value(co_await branches_overlap()); };
  spawn(task(std::move(spawned)));
  EXPECT_FALSE(outcome.get());
}

// The tasks are spawned as 2, 1, escaped with sleeps of 600, 0 and 200 ms, so they finish as 1,
// escaped, 2. Once all three are collected, join_next returns an empty value and the loop ends.
TEST(TaskSet, CollectsOutcomesInFinishingOrderAndTurnsEscapesIntoErrors) {
  auto outcomes = block_on([]() -> asio::awaitable<std::vector<std::string>> {
    TaskSet<int> set;
    set.spawn([]() -> asio::awaitable<int> {
      co_await sleep(600ms);
      co_return 2;
    }());
    set.spawn([]() -> asio::awaitable<int> { co_return 1; }());
    set.spawn([]() -> asio::awaitable<int> {
      co_await sleep(200ms);
      throw std::runtime_error("escaped");
    }());
    std::vector<std::string> out;
    while (auto o = co_await set.join_next()) {
      if (o->ok()) {
        out.push_back(std::to_string(*o->value));
      } else {
        try {
          std::rethrow_exception(o->error);
        } catch (const std::exception& e) {
          out.push_back(e.what());
        }
      }
    }
    co_return out;
  }());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"1", "escaped", "2"}));
}

TEST(TaskSet, DroppingTheSetCancelsItsTasks) {
  auto stopped = std::make_shared<std::atomic<int>>(0);
  {
    TaskSet<> set;
    for (int i = 0; i < 3; ++i) {
      // The counter is passed as a parameter because the closure is destroyed at the end of this
      // statement, while the coroutine runs on.
      set.spawn([](std::shared_ptr<std::atomic<int>> s) -> asio::awaitable<void> {
        try {
          co_await sleep(60s);
        } catch (const boost::system::system_error&) {
          (*s)++;
          throw;
        }
      }(stopped));
    }
    // Gives the tasks time to reach their sleep, where the cancellation appears as the exception
    // they count.
    std::this_thread::sleep_for(20ms);
  }
  // The tasks may still be unwinding after the set is gone, so the count is polled for about 1 s.
  // That is far below their 60 s sleep: only a cancellation can bring it to 3.
  for (int i = 0; i < 500 && stopped->load() < 3; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(stopped->load(), 3);
}

TEST(TaskSet, AbortAllMarksOutcomesCancelled) {
  auto cancelled = block_on([]() -> asio::awaitable<int> {
    TaskSet<> set;
    set.spawn([]() -> asio::awaitable<void> { co_await sleep(60s); }());
    set.spawn([]() -> asio::awaitable<void> { co_await sleep(60s); }());
    co_await sleep(10ms);
    // Aborted tasks stay in the set until joined, so the loop below still gets one outcome for
    // each of the two.
    set.abort_all();
    int n = 0;
    while (auto o = co_await set.join_next()) n += o->cancelled ? 1 : 0;
    co_return n;
  }());
  EXPECT_EQ(cancelled, 2);
}

}  // namespace
}  // namespace uruz::runtime
