// A shared cancellation flag that tasks can check or wait on. Copies share the flag.
// A child token is cancelled with its parent but can be cancelled alone.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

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

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Runs `op` until it finishes or `token` is cancelled: the outcome of `op` (its
// exception rethrown), or nullopt when the token came first and `op` was cancelled.
template <class T>
boost::asio::awaitable<std::optional<ValueOf<T>>> until_cancelled(boost::asio::awaitable<T> op,
                                                                 CancellationToken token) {
  co_return co_await detail::first_or_stop(std::move(op), token.cancelled());
}

}  // namespace uruz::runtime
