// The process-wide asynchronous runtime: an Asio io_context run by twice as many
// worker threads as the process may use CPUs, and a pool of at most 512 threads for
// blocking work. It is built on first use and never shut down; every thread it
// starts is named "rir-uruz-worker". Any thread may spawn work on it. A process
// forked after it was built has none of its threads: nothing given to it there
// would ever run (`forked_after_start`); one forked before builds its own.
//
// The co_await rule, for every coroutine of the project (other sites only point
// here): a closure, a braced list or another temporary that an awaited call takes
// is built as a named local first and moved in, never written inside the co_await
// operand. g++ 12 mishandles such temporaries: it relocates them bitwise into the
// coroutine frame and destroys them twice, which breaks whatever they own (a
// string, a shared pointer, a strand executor's state under its waiters). So
//   auto job = [path] { return read(path); };
//   auto text = co_await spawn_blocking(std::move(job));
// never `co_await spawn_blocking([path] { ... })`.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "error.hpp"
#include "runtime/cancellation.hpp"

namespace uruz {
namespace asio = boost::asio;
}

namespace uruz::runtime {

using Executor = asio::any_io_executor;

class Runtime {
 public:
  // The runtime, built by the first caller; concurrent first callers make one.
  static Runtime& get();
  // Whether a runtime exists yet (nothing is built by asking).
  static bool started();
  // True in a process forked (at any depth) from one whose runtime had started:
  // the runtime here is a copy without threads.
  static bool forked_after_start();

  asio::io_context& io() { return io_; }
  Executor executor() { return io_.get_executor(); }
  // A new strand on the workers, for one task: the parts of a task (the branches of
  // `a || b`, completions of its waits) then never run on two threads at once, which
  // Asio's cancellation slots and operator state need.
  Executor task_executor() { return asio::make_strand(io_); }
  size_t worker_count() const { return workers_; }

  // Runs `job` on the blocking pool, growing it up to 512 threads when all are busy.
  void post_blocking(std::function<void()> job);

  // True on a worker thread of the runtime (not on a blocking-pool thread).
  static bool on_worker_thread();
  // True on any thread the runtime started: a worker or a blocking-pool thread.
  static bool on_runtime_thread();

 private:
  Runtime();
  struct BlockingPool;

  asio::io_context io_;
  // Keeps the workers running for the life of the process.
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  size_t workers_ = 0;
  BlockingPool* pool_;
};

// Number of CPUs this process may run on.
size_t usable_cpus();

// Starts `task` on a strand of its own (on `executor`, or the runtime's workers)
// and forgets it; an exception it lets out is logged.
void spawn(asio::awaitable<void> task);
void spawn(Executor executor, asio::awaitable<void> task);

// Runs `fn` on the blocking pool and resumes the caller with its result (or its
// exception) on the caller's executor. Cancelling the wait (a time-out, a lost race)
// resumes the caller at once with operation_aborted and cancels the job's
// blocking_job_token(); the job itself runs to its end and its result is dropped.
// Name the job before awaiting (the co_await rule above).
template <class F>
asio::awaitable<std::invoke_result_t<F>> spawn_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Signature = void(std::exception_ptr, std::optional<Stored>);
  auto executor = co_await asio::this_coro::executor;
  // A named initiation (the co_await rule above).
  auto initiation = [fn = std::move(fn), executor](auto handler) mutable {
    using Handler = decltype(handler);
    struct Pending {
      std::mutex mutex;
      std::optional<Handler> handler;
      // Completes the wait once; later calls do nothing.
      void finish(Executor ex, std::exception_ptr error, std::optional<Stored> value) {
        std::optional<Handler> h;
        {
          std::lock_guard lock(mutex);
          if (handler) {
            h.emplace(std::move(*handler));
            handler.reset();
          }
        }
        if (!h) return;
        asio::post(ex, [h = std::move(*h), error, value = std::move(value)]() mutable {
          std::move(h)(error, std::move(value));
        });
      }
    };
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto pending = std::make_shared<Pending>();
    pending->handler.emplace(std::move(handler));
    CancellationToken stop;
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Pending>(pending), executor, stop](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        stop.cancel();
        if (auto p = weak.lock())
          p->finish(executor, std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
                    std::nullopt);
      });
    }
    auto job = std::make_shared<F>(std::move(fn));
    Runtime::get().post_blocking([pending, job, executor, stop]() mutable {
      detail::BlockingJobScope scope(stop);
      std::exception_ptr error;
      std::optional<Stored> value;
      try {
        if constexpr (std::is_void_v<R>) {
          (*job)();
          value.emplace();
        } else {
          value.emplace((*job)());
        }
      } catch (...) {
        error = std::current_exception();
      }
      pending->finish(executor, error, std::move(value));
    });
  };
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(std::move(initiation),
                                                                                         asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// Runs `task` on `strand` (a strand of the workers) and waits for it: its value, or
// its exception rethrown; cancelling the wait cancels the task. Use it, not
// co_spawn with use_awaitable, to wait on another executor: Asio's own hand-over of
// the caller's cancellation across executors queues a step that points into the
// caller's cancellation slot, which may be gone when it runs. Here the caller's
// cancellation reaches the task as a step of the task's strand, which holds the
// shared state.
template <class T>
asio::awaitable<T> on_strand(Executor strand, asio::awaitable<T> task) {
  auto race = std::make_shared<detail::StopRace>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto caller = state.slot();
  if (caller.is_connected()) {
    caller.assign(
        [race, strand](asio::cancellation_type type) { asio::post(strand, [race, type] { race->emit(type); }); });
  }
  std::optional<ValueOf<T>> value;
  std::exception_ptr error;
  try {
    auto running =
        asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(race->signal.slot(), asio::use_awaitable));
    if constexpr (std::is_void_v<T>) {
      co_await std::move(running);
      value.emplace();
    } else {
      value.emplace(co_await std::move(running));
    }
  } catch (...) {
    error = std::current_exception();
  }
  race->finish();
  if (caller.is_connected()) caller.clear();
  bool emitted;
  {
    std::lock_guard lock(race->mutex);
    emitted = race->emitted;
  }
  // A step the emission queued on the strand may still use the race's memory.
  if (emitted) asio::post(strand, [race] {});
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

// Runs `task` on a new strand of the workers and waits for it, as `on_strand`.
// Asio's parallel groups (the awaitable operators `a && b` and `a || b`,
// make_parallel_group) start from such a strand, where each branch takes its first
// step as the group starts it. On an executor that never runs a step at once (a
// caller-first task's, or a strand over one) that step waits in the queue, and a
// cancellation that reaches the branch before it runs makes Asio's spawned branch
// throw out of its thread instead of ending: the group, and whatever waits on it,
// would never end.
template <class T>
asio::awaitable<T> on_worker_strand(asio::awaitable<T> task) {
  auto running = on_strand(Runtime::get().task_executor(), std::move(task));
  co_return co_await std::move(running);
}

// Runs `task` on the runtime and waits for it on the calling thread. Refuses, with
// a CodeError, to be called from a runtime worker, where waiting could deadlock.
template <class T>
T block_on(asio::awaitable<T> task) {
  if (Runtime::on_worker_thread())
    throw CodeError::internal(
        Error("Cannot block on the runtime from one of its own worker threads; await the task instead"));
  auto future = asio::co_spawn(Runtime::get().task_executor(), std::move(task), asio::use_future);
  return future.get();
}

}  // namespace uruz::runtime
