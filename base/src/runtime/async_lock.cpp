/*
 * Keeps the counts behind a task semaphore and a readers-writer lock. Each lock shares its state
 * block with its permits or guards, so these can outlive the lock object, and acquiring and
 * releasing change the counts under the block's mutex. The two hand over differently: a returned
 * permit goes straight to a parked task, while a released read or write lock wakes the parked
 * tasks to try again.
 */
#include "runtime/async_lock.hpp"

namespace uruz::runtime {

struct SemaphoreState {
  std::mutex mutex;
  size_t permits = 0;
  WaitList waiting;

  // Under the mutex: hand the permit to the first waiter, or keep it.
  void give_back() {
    // A handed-over permit is not counted: with permits at 0 and one task parked it stays 0, so
    // try_acquire still fails and no newcomer gets in first.
    if (!waiting.wake_one()) ++permits;
  }
};

Semaphore::Semaphore(size_t permits) : state_(std::make_shared<SemaphoreState>()) { state_->permits = permits; }

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  // Without this test, self-assignment would give back the permit still in use.
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void Semaphore::Permit::release() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex);
  owner_->give_back();
  owner_.reset();
}

boost::asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
  // Keeps the state alive while the task is parked, even if the Semaphore is destroyed.
  auto state = state_;
  // A waiter that is woken has been handed its permit directly.
  auto take = [&] {
    if (state->permits > 0 && state->waiting.empty()) {
      --state->permits;
      return true;
    }
    return false;
  };
  co_await state->waiting.wait(state->mutex, take);
  co_return Permit(state);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->permits == 0 || !state_->waiting.empty()) return std::nullopt;
  --state_->permits;
  return Permit(state_);
}

size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

struct RwLockState {
  std::mutex mutex;
  size_t readers = 0;
  bool writer = false;
  // Counts a writer from the start of write() until it enters or its wait throws.
  size_t writers_waiting = 0;
  WaitList reading;
  WaitList writing;

  void wake() {
    reading.wake_all();
    writing.wake_all();
  }
};

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<RwLockState>()) {}

AsyncRwLock::Guard& AsyncRwLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::exchange(other.state_, nullptr);
    write_ = other.write_;
  }
  return *this;
}

void AsyncRwLock::Guard::release() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (write_) {
    state_->writer = false;
  } else {
    --state_->readers;
  }
  state_->wake();
  state_.reset();
}

boost::asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::read() {
  auto state = state_;
  bool got = false;
  auto enter = [&] {
    // With one reader inside and one writer parked, a second reader sees writers_waiting at 1 and
    // parks. When the first leaves, both are woken, but only the writer can enter.
    if (!state->writer && state->writers_waiting == 0) {
      ++state->readers;
      got = true;
    }
    return got;
  };
  while (!got) co_await state->reading.wait(state->mutex, enter);
  co_return Guard(state, false);
}

boost::asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::write() {
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    ++state->writers_waiting;
  }
  bool got = false;
  auto enter = [&] {
    if (!state->writer && state->readers == 0) {
      state->writer = true;
      --state->writers_waiting;
      got = true;
    }
    return got;
  };
  try {
    while (!got) co_await state->writing.wait(state->mutex, enter);
  } catch (...) {
    std::lock_guard lock(state->mutex);
    if (!got) {
      --state->writers_waiting;
      // Readers may have been parked only because of this writer, so they need another try.
      state->wake();
    }
    throw;
  }
  co_return Guard(state, true);
}

}  // namespace uruz::runtime
