// One value from one task to another. The receiver learns when the sender is
// dropped without sending; the sender can see that the receiver is gone.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace uruz::runtime {

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList waiting;
};
}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Hands over the value; false (and the value dropped) when the receiver is gone.
  bool send(T value) {
    auto state = std::move(state_);
    if (!state) return false;
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    if (state->receiver_gone) return false;
    state->value.emplace(std::move(value));
    state->waiting.wake_all();
    return true;
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void drop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
      state_->waiting.wake_all();
    }
    // Not under the lock: this may be the state's last owner, mutex included.
    state_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  // The value; nullopt when the sender was dropped without sending.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    auto arrived = [&] { return state->value.has_value() || state->sender_gone; };
    co_await state->waiting.wait(state->mutex, arrived);
    std::lock_guard lock(state->mutex);
    std::optional<T> out = std::move(state->value);
    state->value.reset();
    co_return out;
  }

  // The value if it has arrived, without waiting.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    std::optional<T> out = std::move(state_->value);
    state_->value.reset();
    return out;
  }

  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
    }
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace uruz::runtime
