// A bounded queue of values between tasks (many senders, one receiver). Senders wait
// when it is full. The receiver ends after the last sender is gone and everything
// buffered is read. Once the receiver is gone, sends fail at once with
// ChannelClosed, also those already waiting for room. Any thread may send.
//
// Values may pass in batches: `send_many` puts several in with one hand-over and
// `recv_many` takes everything buffered in one wake-up, which spares a task switch
// per value when a producer runs ahead of its reader.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/cancellation.hpp"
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

  // Under the mutex: hands up to `max` values to `sink` in order, and wakes as many
  // waiting senders as there is new room.
  template <class Sink>
  size_t take(size_t max, Sink&& sink) {
    const size_t n = std::min(max, items.size());
    for (size_t i = 0; i < n; ++i) {
      sink(std::move(items.front()));
      items.pop_front();
    }
    for (size_t i = 0; i < n && sending.wake_one(); ++i) {
    }
    return n;
  }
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
    // Without a wait the sender's own reference keeps the state; only a send that
    // waits takes one of its own (no shared count touched per value otherwise).
    detail::ChannelState<T>* state = state_.get();
    if (!state) throw ChannelClosed();
    bool closed = false;
    bool sent = false;
    auto put = [&] {
      if (!state->receiver_alive) return closed = true;
      if (state->items.size() < state->capacity) {
        state->items.push_back(std::move(value));
        state->receiving.wake_one();
        return sent = true;
      }
      return false;
    };
    {
      std::lock_guard lock(state->mutex);
      put();
    }
    if (!sent && !closed) {
      auto keep = state_;
      // `put` sets the flags under the mutex each time the wait lets it try again.
      while (!sent && !closed) co_await state->sending.wait(state->mutex, put);  // NOLINT(bugprone-infinite-loop)
    }
    if (closed) throw ChannelClosed();
  }

  // Sends `values` in order, each as soon as there is room for it, waking the
  // receiver once per hand-over rather than once per value. Throws ChannelClosed
  // once the receiver is gone (the values not sent yet are dropped).
  boost::asio::awaitable<void> send_many(std::vector<T> values) {
    auto state = state_;
    if (!state) throw ChannelClosed();
    size_t next = 0;
    bool closed = false;
    auto put = [&] {
      if (!state->receiver_alive) return closed = true;
      const size_t room = state->capacity - std::min(state->capacity, state->items.size());
      const size_t n = std::min(room, values.size() - next);
      for (size_t i = 0; i < n; ++i) state->items.push_back(std::move(values[next++]));
      if (n > 0) state->receiving.wake_one();
      return next == values.size();
    };
    {
      std::lock_guard lock(state->mutex);
      put();
    }
    while (next < values.size() && !closed) co_await state->sending.wait(state->mutex, put);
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

  // As `send_many` for a receiver that may have gone away: false, not ChannelClosed,
  // once it is gone (the values not sent yet are dropped); true when all went in.
  boost::asio::awaitable<bool> send_many_unless_closed(std::vector<T> values) {
    try {
      co_await send_many(std::move(values));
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
    // As in `send`: a shared count is taken only for a wait.
    detail::ChannelState<T>* state = state_.get();
    std::optional<T> out;
    if (!state) co_return out;
    bool ended = false;
    auto get = [&] {
      if (state->take(1, [&](T&& v) { out.emplace(std::move(v)); }) > 0) return true;
      return ended = state->senders == 0;
    };
    {
      std::lock_guard lock(state->mutex);
      get();
    }
    if (!out && !ended) {
      auto keep = state_;
      while (!out && !ended) co_await state->receiving.wait(state->mutex, get);
    }
    co_return out;
  }

  // Everything buffered (at most `max`, at least one value), waiting while there
  // is nothing; empty once every sender is gone and the buffer is empty.
  boost::asio::awaitable<std::vector<T>> recv_many(size_t max) {
    auto state = state_;
    std::vector<T> out;
    if (!state) co_return out;
    bool ended = false;
    auto get = [&] {
      if (state->take(max, [&](T&& v) { out.push_back(std::move(v)); }) > 0) return true;
      return ended = state->senders == 0;
    };
    {
      std::lock_guard lock(state->mutex);
      get();
    }
    while (out.empty() && !ended) co_await state->receiving.wait(state->mutex, get);
    co_return out;
  }

  // Like `recv_many`, but gives way to `stop`: nullopt when it is cancelled before
  // anything arrives (a token cancelled already takes nothing). What was taken is
  // always handed back, and a wait that finds values buffered returns at once,
  // without a hop to another thread.
  boost::asio::awaitable<std::optional<std::vector<T>>> recv_many(size_t max, CancellationToken stop) {
    auto state = state_;
    std::optional<std::vector<T>> out;
    if (stop.is_cancelled()) co_return out;
    out.emplace();
    if (!state) co_return out;
    bool ended = false;
    auto get = [&] {
      if (state->take(max, [&](T&& v) { out->push_back(std::move(v)); }) > 0) return true;
      return ended = state->senders == 0;
    };
    {
      std::lock_guard lock(state->mutex);
      get();
    }
    while (out->empty() && !ended) {
      if (!co_await state->receiving.wait_unless(state->mutex, get, stop)) co_return std::nullopt;
    }
    co_return out;
  }

  // A buffered value, without waiting.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    std::optional<T> out;
    state_->take(1, [&](T&& v) { out.emplace(std::move(v)); });
    return out;
  }

  // What `try_recv_many` found.
  enum class Polled { Values, Empty, Ended };

  // Without waiting, moves up to `max` buffered values to the end of `out` (a
  // container with push_back); Ended once every sender is gone and nothing is left.
  template <class Out>
  Polled try_recv_many(Out& out, size_t max) {
    if (!state_) return Polled::Ended;
    std::lock_guard lock(state_->mutex);
    if (state_->take(max, [&](T&& v) { out.push_back(std::move(v)); }) > 0) return Polled::Values;
    return state_->senders == 0 ? Polled::Ended : Polled::Empty;
  }

  // For a reader that waits outside the runtime: when nothing is buffered and a
  // sender is left, parks `wake` to run once a value arrives or the last sender
  // goes, and gives its ticket; gives none (and parks nothing) when a value or the
  // end is there already. `wake` runs on the sending thread under the channel's
  // lock: it must not block or touch the channel.
  std::optional<WaitList::Ticket> park(std::function<void()> wake) {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty() || state_->senders == 0) return std::nullopt;
    return state_->receiving.park(std::move(wake));
  }

  // Withdraws a parked `wake` that has not run yet.
  void unpark(const WaitList::Ticket& ticket) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiving.withdraw(ticket);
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
