// Running a task for a thread outside the runtime (a host's thread blocking on an
// engine call) so that handing it over costs nothing up front: the task runs on the
// calling thread until it first waits for something another thread completes,
// then on a strand of the workers like any task, while the caller waits for its
// end. A task that never waits (a quick read, a call that completes at once) runs
// entirely on the caller, with no thread woken. What the task spawns runs on the
// workers.
#pragma once

#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/runtime.hpp"

namespace uruz::runtime {

namespace detail {

// A function run once, movable only.
class Job {
 public:
  Job() = default;
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, Job>) explicit Job(F&& f)
      : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  void operator()() { impl_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F&& f) : f(std::move(f)) {}
    explicit Impl(const F& f) : f(f) {}
    void run() override { std::move(f)(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// Where the steps of one caller-first task go: to the calling thread's queue while
// it serves the task, to the strand once it has stopped.
struct CallerFirstState {
  explicit CallerFirstState(asio::io_context& context) : io(&context), strand(asio::make_strand(context)) {}

  asio::io_context* io;
  asio::strand<asio::io_context::executor_type> strand;
  std::mutex mutex;
  std::deque<Job> queue;
  bool forwarding = false;

  // On the calling thread: runs the queued steps until none is left, then hands
  // every later one to the strand.
  void serve();
};

}  // namespace detail

// The executor of a caller-first task. Its context is the runtime's, so the timers
// and pipes a task makes belong to the runtime whichever thread runs the task.
class CallerFirstExecutor {
 public:
  explicit CallerFirstExecutor(std::shared_ptr<detail::CallerFirstState> state) : state_(std::move(state)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *state_->io; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  CallerFirstExecutor require(asio::execution::blocking_t::never_t) const { return *this; }

  template <class F>
  void execute(F&& f) const {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->forwarding) {
        state_->queue.emplace_back(std::forward<F>(f));
        return;
      }
    }
    asio::post(state_->strand, std::forward<F>(f));
  }

  bool operator==(const CallerFirstExecutor& other) const noexcept { return state_ == other.state_; }
  bool operator!=(const CallerFirstExecutor& other) const noexcept { return state_ != other.state_; }

 private:
  std::shared_ptr<detail::CallerFirstState> state_;
};

// True on a thread that is serving the first steps of a caller-first task.
bool serving_caller_first_task();

// Runs `task` caller first and waits for its end: its value, or its exception
// rethrown. Call from a thread that is not one of the runtime's own.
template <class T>
T run_caller_first(asio::awaitable<T> task) {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  struct Outcome {
    std::optional<Stored> value;
    std::exception_ptr error;
    std::atomic<bool> done{false};
  };
  auto state = std::make_shared<detail::CallerFirstState>(Runtime::get().io());
  auto outcome = std::make_shared<Outcome>();
  auto finish = [outcome](std::exception_ptr error, auto... value) {
    outcome->error = error;
    if (!error) {
      if constexpr (sizeof...(value) == 0) {
        outcome->value.emplace();
      } else {
        outcome->value.emplace(std::move(value)...);
      }
    }
    outcome->done.store(true, std::memory_order_release);
    outcome->done.notify_one();
  };
  asio::co_spawn(CallerFirstExecutor(state), std::move(task), std::move(finish));
  state->serve();
  outcome->done.wait(false, std::memory_order_acquire);
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

}  // namespace uruz::runtime
