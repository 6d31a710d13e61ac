// A task started on the runtime whose end another task can wait for. `join` gives
// the task's value, or nullopt when it ended by an exception (the exception is
// logged, not passed on). Dropping the handle detaches the task, which still runs
// to its end. One task joins; any thread may start.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "log.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace uruz::runtime {

template <class T>
class JoinHandle {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  JoinHandle() = default;
  explicit JoinHandle(OneshotReceiver<Value> done) : done_(std::move(done)) {}

  // Waits for the task: its value, or nullopt when it threw.
  asio::awaitable<std::optional<Value>> join() { co_return co_await done_.recv(); }

 private:
  OneshotReceiver<Value> done_;
};

namespace detail {
template <class T>
asio::awaitable<void> run_joinable(asio::awaitable<T> task, OneshotSender<typename JoinHandle<T>::Value> done) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      done.send(std::monostate{});
    } else {
      T value = co_await std::move(task);
      done.send(std::move(value));
    }
  } catch (const std::exception& e) {
    log::error("joinable task failed: {}", e.what());
  } catch (...) {
    log::error("joinable task failed");
  }
}
}  // namespace detail

// Starts `task` on the runtime and gives the handle to wait for it.
template <class T>
JoinHandle<T> spawn_joinable(asio::awaitable<T> task) {
  auto [tx, rx] = oneshot<typename JoinHandle<T>::Value>();
  auto wrapped = detail::run_joinable<T>(std::move(task), std::move(tx));
  spawn(std::move(wrapped));
  return JoinHandle<T>(std::move(rx));
}

}  // namespace uruz::runtime
