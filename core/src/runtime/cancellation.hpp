// A shared cancellation flag that tasks can check or wait on. Copies share the flag.
// A child token is cancelled with its parent but can be cancelled alone.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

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

// Thrown by `checked` when the token is cancelled.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "Operation cancelled"; }
};

}  // namespace uruz::runtime
