// A reader-writer lock that owns its data and marks itself poisoned when a writer
// leaves its guard by an exception. `read()` and `write()` report the mark with
// PoisonError; `read_or_recover` and `write_or_recover` take the guard anyway and
// leave the mark in place. Blocking: for short critical sections only, never held
// across a co_await.
#pragma once

#include <atomic>
#include <exception>
#include <shared_mutex>
#include <stdexcept>

namespace uruz {

class PoisonError : public std::runtime_error {
 public:
  PoisonError() : std::runtime_error("lock poisoned") {}
};

template <class T>
class RwLock {
 public:
  class ReadGuard {
   public:
    explicit ReadGuard(const RwLock& lock) : lock_(&lock) { lock_->mutex_.lock_shared(); }
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() {
      if (lock_) lock_->mutex_.unlock_shared();
    }
    const T& operator*() const { return lock_->data_; }
    const T* operator->() const { return &lock_->data_; }

   private:
    const RwLock* lock_;
  };

  class WriteGuard {
   public:
    explicit WriteGuard(RwLock& lock) : lock_(&lock), exceptions_(std::uncaught_exceptions()) { lock_->mutex_.lock(); }
    WriteGuard(WriteGuard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), exceptions_(other.exceptions_) {}
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() {
      if (!lock_) return;
      if (std::uncaught_exceptions() > exceptions_) lock_->poisoned_.store(true);
      lock_->mutex_.unlock();
    }
    T& operator*() const { return lock_->data_; }
    T* operator->() const { return &lock_->data_; }

   private:
    RwLock* lock_;
    int exceptions_;
  };

  RwLock() = default;
  explicit RwLock(T value) : data_(std::move(value)) {}

  ReadGuard read() const {
    ReadGuard guard(*this);
    if (is_poisoned()) throw PoisonError();
    return guard;
  }
  WriteGuard write() {
    WriteGuard guard(*this);
    if (is_poisoned()) throw PoisonError();
    return guard;
  }
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  template <class U>
  friend typename RwLock<U>::ReadGuard read_or_recover(const RwLock<U>& lock);
  template <class U>
  friend typename RwLock<U>::WriteGuard write_or_recover(RwLock<U>& lock);

  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T data_{};
};

// Takes the read side, poisoned or not.
template <class T>
typename RwLock<T>::ReadGuard read_or_recover(const RwLock<T>& lock) {
  return typename RwLock<T>::ReadGuard(lock);
}

// Takes the write side, poisoned or not; the guard still poisons on a failure.
template <class T>
typename RwLock<T>::WriteGuard write_or_recover(RwLock<T>& lock) {
  return typename RwLock<T>::WriteGuard(lock);
}

}  // namespace uruz
