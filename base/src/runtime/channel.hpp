// A bounded queue of values between tasks (many senders, one receiver). Senders wait
// when it is full. The receiver ends after the last sender is gone and everything
// buffered is read. Once the receiver is gone, sends fail at once with
// ChannelClosed, also those already waiting for room. Any thread may send.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "runtime/wait_list.hpp"

namespace uruz::runtime {

class ChannelClosed : public std::runtime_error {
 public:
  ChannelClosed() : std::runtime_error("channel closed") {}
};

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<T> items;
  size_t capacity;
  size_t senders = 1;
  bool receiver_alive = true;
  WaitList receiving;
  WaitList sending;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Waits for room; throws ChannelClosed once the receiver is gone.
  boost::asio::awaitable<void> send(T value) {
    auto state = state_;
    if (!state) throw ChannelClosed();
    bool closed = false;
    bool sent = false;
    while (!sent && !closed) {
      co_await state->sending.wait(state->mutex, [&] {
        if (!state->receiver_alive) return closed = true;
        if (state->items.size() < state->capacity) {
          state->items.push_back(std::move(value));
          state->receiving.wake_one();
          return sent = true;
        }
        return false;
      });
    }
    if (closed) throw ChannelClosed();
  }

  // As `send` for a receiver that may have gone away: false, not ChannelClosed,
  // once it is gone (the value is dropped); true when the value went in.
  boost::asio::awaitable<bool> send_unless_closed(T value) {
    try {
      co_await send(std::move(value));
    } catch (const ChannelClosed&) {
      co_return false;
    }
    co_return true;
  }

  // Never waits; false when the channel is full or the receiver is gone.
  bool try_send(T value) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive || state_->items.size() >= state_->capacity) return false;
    state_->items.push_back(std::move(value));
    state_->receiving.wake_one();
    return true;
  }

  // Whether the receiver is gone.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // Drops this sender now.
  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->receiving.wake_all();
    }
    state_.reset();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value; nullopt once every sender is gone and the buffer is empty.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    std::optional<T> out;
    bool ended = false;
    while (!out && !ended) {
      co_await state->receiving.wait(state->mutex, [&] {
        if (!state->items.empty()) {
          out.emplace(std::move(state->items.front()));
          state->items.pop_front();
          state->sending.wake_one();
          return true;
        }
        if (state->senders == 0) return ended = true;
        return false;
      });
    }
    co_return out;
  }

  // A buffered value, without waiting.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(state_->items.front()));
    state_->items.pop_front();
    state_->sending.wake_one();
    return out;
  }

  // Stops the channel: buffered values are dropped and senders fail from now on.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
      state_->sending.wake_all();
    }
    state_.reset();
  }

  size_t buffered() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` values (at least one).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity ? capacity : 1);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace uruz::runtime
