// A set of tasks started together and collected as they finish. Dropping the set
// (or `abort_all`) cancels the tasks still running. An exception that escapes a
// task becomes that task's error outcome; it never leaves the set otherwise.
#pragma once

#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/runtime.hpp"
#include "runtime/wait_list.hpp"

namespace uruz::runtime {

template <class T>
struct TaskOutcome {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  uint64_t id = 0;
  std::optional<Value> value;  // set when the task finished normally
  std::exception_ptr error;    // set when it threw
  bool cancelled = false;      // the error was the set's own cancellation

  bool ok() const { return value.has_value(); }
};

template <class T = void>
class TaskSet {
 public:
  TaskSet() : state_(std::make_shared<State>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  // Only a failed allocation can throw here, and it ends the process as from any destructor.
  ~TaskSet() { abort_all(); }  // NOLINT(bugprone-exception-escape)

  // Starts `task` on a strand of the runtime; returns its id.
  uint64_t spawn(asio::awaitable<T> task) {
    auto strand = asio::make_strand(Runtime::get().io());
    auto signal = std::make_shared<asio::cancellation_signal>();
    uint64_t id;
    {
      std::lock_guard lock(state_->mutex);
      id = ++state_->last_id;
      state_->running.emplace(id, Running{strand, signal});
    }
    auto state = state_;
    auto done = [state, id, signal](std::exception_ptr error, auto... value) {
      // `signal` rides along so it outlives the task's last use of its slot.
      TaskOutcome<T> outcome;
      outcome.id = id;
      if (error) {
        outcome.error = error;
        try {
          std::rethrow_exception(error);
        } catch (const boost::system::system_error& e) {
          outcome.cancelled = e.code() == asio::error::operation_aborted;
        } catch (...) {
        }
      } else if constexpr (sizeof...(value) == 0) {
        outcome.value.emplace();
      } else {
        outcome.value.emplace(std::move(value)...);
      }
      std::lock_guard lock(state->mutex);
      state->running.erase(id);
      state->finished.push_back(std::move(outcome));
      state->waiting.wake_all();
    };
    asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(signal->slot(), std::move(done)));
    return id;
  }

  // The next outcome in finishing order; nullopt when no task is left.
  asio::awaitable<std::optional<TaskOutcome<T>>> join_next() {
    auto state = state_;
    std::optional<TaskOutcome<T>> out;
    bool empty = false;
    auto get = [&] {
      if (!state->finished.empty()) {
        out.emplace(std::move(state->finished.front()));
        state->finished.pop_front();
        return true;
      }
      return empty = state->running.empty();
    };
    while (!out && !empty) co_await state->waiting.wait(state->mutex, get);
    co_return out;
  }

  // Cancels every running task; their outcomes still arrive, marked cancelled.
  void abort_all() {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, running] : state_->running) {
      asio::post(running.strand, [signal = running.signal] { signal->emit(asio::cancellation_type::all); });
    }
  }

  size_t running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running.size();
  }
  size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->running.size() + state_->finished.size();
  }
  bool empty() const { return size() == 0; }

 private:
  struct Running {
    asio::strand<asio::io_context::executor_type> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  struct State {
    std::mutex mutex;
    uint64_t last_id = 0;
    std::map<uint64_t, Running> running;
    std::deque<TaskOutcome<T>> finished;
    WaitList waiting;
  };
  std::shared_ptr<State> state_;
};

}  // namespace uruz::runtime
