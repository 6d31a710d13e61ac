#include "runtime/wait_list.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace uruz::runtime {
namespace {

namespace asio = boost::asio;

// Runs its work on an io_context; while `watching` is set, each hand-over first
// asks another thread whether `watched` can be taken, and counts the times it
// could not.
struct WatchingExecutor {
  asio::io_context::executor_type inner;
  std::mutex* watched;
  std::atomic<bool>* watching;
  std::atomic<int>* handed_over_while_held;

  asio::execution_context& query(asio::execution::context_t) const noexcept { return inner.context(); }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  WatchingExecutor require(asio::execution::blocking_t::never_t) const { return *this; }

  template <class F>
  void execute(F&& f) const {
    if (watching->load()) {
      bool free = false;
      std::thread([&] {
        free = watched->try_lock();
        if (free) watched->unlock();
      }).join();
      if (!free) ++*handed_over_while_held;
    }
    asio::post(inner, std::forward<F>(f));
  }

  bool operator==(const WatchingExecutor& other) const noexcept {
    return inner == other.inner && watched == other.watched;
  }
  bool operator!=(const WatchingExecutor& other) const noexcept { return !(*this == other); }
};

asio::awaitable<void> wait_forever(WaitList* list, std::mutex* mutex, std::optional<bool>* aborted) {
  try {
    auto never = [] { return false; };
    co_await list->wait(*mutex, never);
    *aborted = false;
  } catch (const boost::system::system_error& e) {
    *aborted = e.code() == asio::error::operation_aborted;
  }
}

// A cancelled wait is resumed by a thread that holds no reference to the list's
// owner; the task it resumes may be the owner's last user and free the owner with
// its mutex. So the task must be handed to its executor only after the owner's
// mutex is released.
TEST(WaitList, CancelledWaitResumesItsTaskOnlyAfterReleasingTheOwnersMutex) {
  asio::io_context io;
  std::mutex mutex;
  std::atomic<bool> watching{false};
  std::atomic<int> held{0};
  std::optional<bool> aborted;
  {
    WaitList list;
    WatchingExecutor executor{io.get_executor(), &mutex, &watching, &held};
    asio::cancellation_signal signal;
    auto task = wait_forever(&list, &mutex, &aborted);
    asio::co_spawn(executor, std::move(task), asio::bind_cancellation_slot(signal.slot(), asio::detached));
    auto parked = [&] {
      std::lock_guard lock(mutex);
      return list.size() == 1;
    };
    for (int i = 0; i < 100 && !parked(); ++i) io.poll();
    ASSERT_TRUE(parked());

    // The spawned task takes the cancellation on its own executor.
    watching = true;
    signal.emit(asio::cancellation_type::terminal);
    io.restart();
    io.run();
    watching = false;

    std::lock_guard lock(mutex);
    EXPECT_TRUE(list.empty());
  }
  EXPECT_EQ(aborted, std::optional<bool>(true));
  EXPECT_EQ(held.load(), 0);
}

}  // namespace
}  // namespace uruz::runtime
