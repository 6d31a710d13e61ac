// The one way a Python method waits for the engine: with the interpreter lock
// released, the engine operation runs as a task of the shared runtime (built on
// first use) whose first steps run on the calling thread, until the task first
// waits on another thread; then the caller waits for its end. An operation that
// completes at once costs no hand-over to another thread. The lock is taken back
// before the result or the error is turned into Python values. Called from one of
// the runtime's own threads, or from a Python callback that a call's first steps
// run on the caller (inside a hook, command or queued work item), it raises
// instead of blocking, since that wait could never end; so it does in a process
// forked after the runtime started, which has none of the runtime's threads. Call
// with the lock held.
#pragma once

#include <Python.h>

#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include "py/gil.hpp"
#include "py/ref.hpp"
#include "runtime/caller_first.hpp"
#include "runtime/runtime.hpp"

namespace uruz::py {

// Raises RuntimeError when the calling thread belongs to the runtime or serves
// the first steps of a blocking call.
void refuse_on_runtime_thread();

// Raises RuntimeError in a process forked after the runtime started: nothing there
// would ever answer a wait on the runtime.
void refuse_in_forked_child();

// The shared runtime, built on first use. A build failure is thrown as an
// internal CodeError ("Failed to create the asynchronous runtime: ..."); the next
// call tries again. Callable without the interpreter lock.
runtime::Runtime& shared_runtime();

// Raises RuntimeError with `failure` ("Agent execution failed: {}") filled with
// the text of `error`; a Python exception already set (Raised) passes unchanged.
[[noreturn]] void raise_engine_error(std::string_view failure, std::exception_ptr error);

template <class T>
T block_on(asio::awaitable<T> task, std::string_view failure) {
  refuse_in_forked_child();
  refuse_on_runtime_thread();
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Stored> value;
  std::exception_ptr error;
  {
    GilRelease release;
    try {
      shared_runtime();
      if constexpr (std::is_void_v<T>) {
        runtime::run_caller_first(std::move(task));
        value.emplace();
      } else {
        value.emplace(runtime::run_caller_first(std::move(task)));
      }
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (error) raise_engine_error(failure, error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// Runs `fn` with the interpreter lock released; what it throws is thrown again
// once the lock is back. It does not wait on the runtime, so callbacks on the
// runtime's threads may use it: it suits short engine calls that take an engine
// lock, which must never be waited for while the interpreter lock is held.
template <class F>
auto without_gil(F fn) -> std::invoke_result_t<F> {
  using T = std::invoke_result_t<F>;
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Stored> value;
  std::exception_ptr error;
  {
    GilRelease release;
    try {
      if constexpr (std::is_void_v<T>) {
        fn();
        value.emplace();
      } else {
        value.emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace uruz::py
