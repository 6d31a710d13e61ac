// A fan-out channel: every receiver sees every value sent after it subscribed. The
// channel keeps the last `capacity` values; a receiver that falls further behind is
// told how many it missed and skips ahead. Receivers end once every sender is gone
// and they have read what is kept. Sending never waits.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace uruz::runtime {

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(size_t cap) : capacity(cap) {}
  std::mutex mutex;
  size_t capacity;
  std::deque<T> ring;
  uint64_t next = 0;  // sequence number of the next value sent
  size_t senders = 1;
  size_t receivers = 0;
  WaitList waiting;

  uint64_t oldest() const { return next - ring.size(); }
};
}  // namespace detail

template <class T>
struct BroadcastItem {
  enum class Kind { Value, Lagged, Closed };
  Kind kind = Kind::Closed;
  std::optional<T> value;
  uint64_t missed = 0;  // for Lagged

  bool is_value() const { return kind == Kind::Value; }
  bool is_lagged() const { return kind == Kind::Lagged; }
  bool is_closed() const { return kind == Kind::Closed; }
};

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() { reset(); }

  // Sends to every current receiver; returns how many there are (0: value dropped).
  size_t send(T value) {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return 0;
    state_->ring.push_back(std::move(value));
    if (state_->ring.size() > state_->capacity) state_->ring.pop_front();
    ++state_->next;
    state_->waiting.wake_all();
    return state_->receivers;
  }

  BroadcastReceiver<T> subscribe() const;

  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->waiting.wake_all();
    }
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), position_(other.position_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
      position_ = other.position_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { drop(); }

  // The next value, or Lagged with the count skipped, or Closed.
  boost::asio::awaitable<BroadcastItem<T>> recv() {
    auto state = state_;
    BroadcastItem<T> out;
    if (!state) co_return out;
    bool got = false;
    auto get = [&] { return got = take(*state, out); };
    // `get` sets the flag under the mutex each time the wait lets it try again.
    while (!got) co_await state->waiting.wait(state->mutex, get);  // NOLINT(bugprone-infinite-loop)
    co_return out;
  }

  // Like recv, but answers at once: nullopt when nothing is there yet.
  std::optional<BroadcastItem<T>> try_recv() {
    if (!state_) return BroadcastItem<T>{};
    std::lock_guard lock(state_->mutex);
    BroadcastItem<T> out;
    if (take(*state_, out)) return out;
    return std::nullopt;
  }

 private:
  friend class BroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(size_t capacity);

  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, uint64_t position)
      : state_(std::move(s)), position_(position) {}

  // Under the state's mutex.
  bool take(detail::BroadcastState<T>& state, BroadcastItem<T>& out) {
    if (position_ < state.oldest()) {
      out.kind = BroadcastItem<T>::Kind::Lagged;
      out.missed = state.oldest() - position_;
      position_ = state.oldest();
      return true;
    }
    if (position_ < state.next) {
      out.kind = BroadcastItem<T>::Kind::Value;
      out.value.emplace(state.ring[position_ - state.oldest()]);
      ++position_;
      return true;
    }
    if (state.senders == 0) {
      out.kind = BroadcastItem<T>::Kind::Closed;
      return true;
    }
    return false;
  }

  void drop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }
    // Not under the lock: this may be the state's last owner, mutex included.
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  uint64_t position_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return BroadcastReceiver<T>(state_, state_->next);
}

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(size_t capacity) {
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity ? capacity : 1);
  state->receivers = 1;
  return {BroadcastSender<T>(state), BroadcastReceiver<T>(state, 0)};
}

}  // namespace uruz::runtime
