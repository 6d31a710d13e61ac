// Locks for tasks: waiting parks the task, never the thread. Guards release on
// destruction and may be released from any thread. Waiting can be cancelled.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace uruz::runtime {

// A counting semaphore; permits are handed to waiters in the order they came.
class Semaphore {
 public:
  explicit Semaphore(size_t permits);

  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }
    void release();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<struct SemaphoreState> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<struct SemaphoreState> owner_;
  };

  boost::asio::awaitable<Permit> acquire();
  std::optional<Permit> try_acquire();
  size_t available() const;
  // Tasks parked in acquire.
  size_t waiting() const;

 private:
  std::shared_ptr<struct SemaphoreState> state_;
};

// Mutual exclusion between tasks.
class AsyncMutex {
 public:
  AsyncMutex() : semaphore_(1) {}
  using Guard = Semaphore::Permit;
  boost::asio::awaitable<Guard> lock() { return semaphore_.acquire(); }
  std::optional<Guard> try_lock() { return semaphore_.try_acquire(); }

 private:
  Semaphore semaphore_;
};

// Many readers or one writer. A waiting writer holds back new readers, so writers
// are not starved.
class AsyncRwLock {
 public:
  AsyncRwLock();

  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::exchange(other.state_, nullptr)), write_(other.write_) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { release(); }
    void release();

   private:
    friend class AsyncRwLock;
    Guard(std::shared_ptr<struct RwLockState> s, bool write) : state_(std::move(s)), write_(write) {}
    std::shared_ptr<struct RwLockState> state_;
    bool write_ = false;
  };

  boost::asio::awaitable<Guard> read();
  boost::asio::awaitable<Guard> write();

 private:
  std::shared_ptr<struct RwLockState> state_;
};

}  // namespace uruz::runtime
