// Whether the calling thread may wait for work on the shared runtime, and the
// bridge that lets synchronous engine calls (opening a session, building its
// optional parts) run an asynchronous step to its end. A thread is inside the
// runtime's context when it is one of the runtime's own threads (a worker or a
// blocking-pool thread) or while it holds an EnterGuard. Any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.hpp"

namespace uruz::runtime {

// Marks the calling thread as inside the runtime's context for the guard's life
// (building the runtime if needed). Guards nest. Not movable: it belongs to the
// thread that made it.
class EnterGuard {
 public:
  EnterGuard();
  ~EnterGuard();
  EnterGuard(const EnterGuard&) = delete;
  EnterGuard& operator=(const EnterGuard&) = delete;
};

// True on a runtime thread or under an EnterGuard of this thread.
bool in_runtime_context();

// Runs `task` on the runtime and waits for it on the calling thread, which must be
// inside the runtime's context. On a worker thread the other workers keep serving
// the runtime while this one waits. The task's exception is rethrown.
template <class T>
T block_in_place(asio::awaitable<T> task) {
  auto future = asio::co_spawn(Runtime::get().task_executor(), std::move(task), asio::use_future);
  return future.get();
}

}  // namespace uruz::runtime
