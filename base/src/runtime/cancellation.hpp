// A shared cancellation flag that tasks can check or wait on. Copies share the flag.
// A child token is cancelled with its parent but can be cancelled alone.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include "runtime/race.hpp"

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

// The token of the spawn_blocking job running on this thread, cancelled when the
// task awaiting the job is cancelled: a job that waits on something of its own (a
// child process) stops it then. Outside such a job, a token nothing cancels.
CancellationToken blocking_job_token();

namespace detail {
// Makes `token` this thread's blocking_job_token() while it lives.
class BlockingJobScope {
 public:
  explicit BlockingJobScope(CancellationToken token);
  ~BlockingJobScope();
  BlockingJobScope(const BlockingJobScope&) = delete;
  BlockingJobScope& operator=(const BlockingJobScope&) = delete;

 private:
  std::optional<CancellationToken> previous_;
};
}  // namespace detail

// Runs `op` until it finishes or `token` is cancelled: the outcome of `op` (its
// exception rethrown), or nullopt when the token came first and `op` ended by the
// cancellation. A value `op` finished with is handed back even when the token was
// cancelled meanwhile: the caller sees the cancellation at its next wait. A token
// cancelled already does not start `op`. Cancelling the caller cancels `op`.
template <class T>
boost::asio::awaitable<std::optional<ValueOf<T>>> until_cancelled(boost::asio::awaitable<T> op,
                                                                  CancellationToken token) {
  if (token.is_cancelled()) co_return std::nullopt;
  auto arm = [&token](std::shared_ptr<detail::StopRace> race, const auto& executor) {
    auto on_cancel = token.on_cancel([race, executor] {
      if (race->mark_stopped())
        boost::asio::post(executor, [race] { race->emit(boost::asio::cancellation_type::terminal); });
    });
    // Cancelled since the check above: `op` is not started.
    if (!on_cancel.registered()) race->mark_stopped();
    return on_cancel;
  };
  co_return co_await detail::race_against(std::move(op), std::move(arm));
}

}  // namespace uruz::runtime
