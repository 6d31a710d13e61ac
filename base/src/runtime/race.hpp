// The race under `until_cancelled` and `timeout`: one operation run until it
// finishes or a trigger (a token, a timer) stops it. The trigger's side costs no
// task of its own: it hands Asio's terminal cancellation to the operation. An
// operation that finished with a value hands it back even when the trigger fired
// meanwhile, so a receive that took an item never drops it. Internal to the
// runtime's headers.
#pragma once

#include <exception>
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
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace uruz::runtime {

// The value of an awaitable of T, with void as std::monostate.
template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// The state one race shares between the operation and its trigger.
struct StopRace {
  std::mutex mutex;
  boost::asio::cancellation_signal signal;
  bool finished = false;
  bool stopped = false;
  bool emitted = false;  // the signal was emitted: a step that uses it may be queued

  // Any thread: marks the race stopped; true when the operation still runs and
  // must be told (on its own executor, by `emit`).
  bool mark_stopped() {
    std::lock_guard lock(mutex);
    if (finished) return false;
    stopped = true;
    return true;
  }
  // On the operation's executor.
  void emit(boost::asio::cancellation_type type) {
    std::lock_guard lock(mutex);
    if (finished) return;
    emitted = true;
    signal.emit(type);
  }
  // Before the start: true (and the race over) when the trigger fired already.
  bool finish_if_stopped() {
    std::lock_guard lock(mutex);
    if (stopped) finished = true;
    return stopped;
  }
  // Whether the trigger fired before the operation finished.
  bool finish() {
    std::lock_guard lock(mutex);
    finished = true;
    return stopped;
  }
};

// Runs `op` on the caller's executor, which must keep the operation's steps apart
// (a strand, as every task of the runtime has). `arm(race, executor)` sets up the
// trigger and gives what keeps it set (destroyed once `op` has finished); the
// trigger calls `race->mark_stopped()` and then has `race->emit` run on the
// executor. A trigger that fires while it is set up keeps `op` from starting.
// The outcome: `op`'s value if it finished with one, nullopt if it
// ended by an exception after the trigger fired, else its exception rethrown.
// Cancelling the caller cancels `op`.
template <class T, class Arm>
boost::asio::awaitable<std::optional<ValueOf<T>>> race_against(boost::asio::awaitable<T> op, Arm arm) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<StopRace>();
  auto armed = arm(race, executor);
  if (race->finish_if_stopped()) co_return std::nullopt;
  // The caller's own cancellation (a lost race, a cancelled task) goes on to `op`.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto caller = state.slot();
  if (caller.is_connected()) caller.assign([race](asio::cancellation_type type) { race->emit(type); });

  std::optional<ValueOf<T>> value;
  std::exception_ptr error;
  try {
    auto running =
        asio::co_spawn(executor, std::move(op), asio::bind_cancellation_slot(race->signal.slot(), asio::use_awaitable));
    if constexpr (std::is_void_v<T>) {
      co_await std::move(running);
      value.emplace();
    } else {
      value.emplace(co_await std::move(running));
    }
  } catch (...) {
    error = std::current_exception();
  }
  const bool stopped = race->finish();
  if (caller.is_connected()) caller.clear();
  // The operation's cancellation handler hands the emitted signal on with a
  // dispatch, which an executor that never runs a step inline (a caller-first
  // task's) queues. That step uses memory the race owns: keep the race until a
  // step queued after it has run.
  bool emitted;
  {
    std::lock_guard lock(race->mutex);
    emitted = race->emitted;
  }
  if (emitted) asio::post(executor, [race] {});
  if (value) co_return value;
  if (stopped) co_return std::nullopt;
  std::rethrow_exception(error);
}

}  // namespace detail
}  // namespace uruz::runtime
