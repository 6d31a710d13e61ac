// A shared cancellation flag that tasks can check or wait on. Copies share the flag.
// A child token is cancelled with its parent but can be cancelled alone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "runtime/time.hpp"

namespace uruz::runtime {

class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled (at once if it is).
  boost::asio::awaitable<void> cancelled() const;
  // A token cancelled when this one is (born cancelled if this one is).
  CancellationToken child() const;

  bool same_as(const CancellationToken& other) const { return state_ == other.state_; }

  // A callback the token runs once, on the thread that cancels it, unless the
  // handle is destroyed first. A token cancelled already registers nothing.
  class OnCancel {
   public:
    OnCancel() = default;
    OnCancel(OnCancel&& other) noexcept;
    OnCancel& operator=(OnCancel&&) = delete;
    // Forgets the callback; one already running goes on.
    ~OnCancel();
    bool registered() const { return !state_.expired(); }

   private:
    friend class CancellationToken;
    std::weak_ptr<void> state_;
    std::list<std::function<void()>>::iterator position_;
  };
  OnCancel on_cancel(std::function<void()> callback) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

namespace detail {
// One call raced against a token: the token's cancellation reaches the call as
// Asio's terminal cancellation, unless the call has finished.
struct CancellableCall {
  std::mutex mutex;
  boost::asio::cancellation_signal signal;
  bool finished = false;
  bool stopped = false;

  void emit(boost::asio::cancellation_type type) {
    std::lock_guard lock(mutex);
    if (!finished) signal.emit(type);
  }
  // Whether the token came first.
  bool finish() {
    std::lock_guard lock(mutex);
    finished = true;
    return stopped;
  }
};
}  // namespace detail

// Runs `op` until it finishes or `token` is cancelled: the outcome of `op` (its
// exception rethrown), or nullopt when the token came first and `op` was cancelled.
// A token cancelled already does not start `op`. Cancelling the caller cancels `op`.
template <class T>
boost::asio::awaitable<std::optional<ValueOf<T>>> until_cancelled(boost::asio::awaitable<T> op,
                                                                 CancellationToken token) {
  namespace asio = boost::asio;
  if (token.is_cancelled()) co_return std::nullopt;
  auto executor = co_await asio::this_coro::executor;
  auto call = std::make_shared<detail::CancellableCall>();
  // The token's side costs no task of its own: a callback, which hands the
  // cancellation to the call's executor.
  auto on_cancel = token.on_cancel([call, executor] {
    {
      std::lock_guard lock(call->mutex);
      if (call->finished) return;
      call->stopped = true;
    }
    asio::post(executor, [call] { call->emit(asio::cancellation_type::terminal); });
  });
  if (!on_cancel.registered()) co_return std::nullopt;
  // The caller's own cancellation (a lost race, a cancelled task) goes on to `op`.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto caller = state.slot();
  if (caller.is_connected()) caller.assign([call](asio::cancellation_type type) { call->emit(type); });

  std::optional<ValueOf<T>> value;
  std::exception_ptr error;
  try {
    auto running =
        asio::co_spawn(executor, std::move(op), asio::bind_cancellation_slot(call->signal.slot(), asio::use_awaitable));
    if constexpr (std::is_void_v<T>) {
      co_await std::move(running);
      value.emplace();
    } else {
      value.emplace(co_await std::move(running));
    }
  } catch (...) {
    error = std::current_exception();
  }
  const bool stopped = call->finish();
  if (caller.is_connected()) caller.clear();
  if (stopped) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return value;
}

}  // namespace uruz::runtime
