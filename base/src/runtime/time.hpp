// Sleeping, time-outs and races between two awaitables, on the caller's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace uruz::runtime {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Waits `duration`; a cancelled sleep throws operation_aborted.
boost::asio::awaitable<void> sleep(Clock::duration duration);
boost::asio::awaitable<void> sleep_until(Clock::time_point deadline);

class TimedOut : public std::runtime_error {
 public:
  TimedOut() : std::runtime_error("deadline has elapsed") {}
};

// The value of an awaitable of T, with void as std::monostate.
template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {
// An operation's outcome as a value. Asio's `||` waits for one *success*: an
// operation that throws does not end the race, so every operation raced here is
// wrapped to finish normally whether it succeeds or throws.
template <class T>
struct Caught {
  std::optional<ValueOf<T>> value;
  std::exception_ptr error;
};

template <class T>
boost::asio::awaitable<Caught<T>> catching(boost::asio::awaitable<T> op) {
  Caught<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      out.value.emplace();
    } else {
      out.value.emplace(co_await std::move(op));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

// Runs `op` against `stop`: the outcome of `op` (its exception rethrown), or
// nullopt when `stop` finished first and `op` was cancelled.
template <class T, class S>
boost::asio::awaitable<std::optional<ValueOf<T>>> first_or_stop(boost::asio::awaitable<T> op,
                                                               boost::asio::awaitable<S> stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto result = co_await (catching(std::move(op)) || catching(std::move(stop)));
  if (result.index() == 1) co_return std::nullopt;
  auto& caught = std::get<0>(result);
  if (caught.error) std::rethrow_exception(caught.error);
  co_return std::move(caught.value);
}
}  // namespace detail

// Runs `op` for at most `duration`; nullopt (and `op` cancelled) when time runs
// out. An exception of `op` is rethrown as soon as it happens.
template <class T>
boost::asio::awaitable<std::optional<ValueOf<T>>> timeout(Clock::duration duration, boost::asio::awaitable<T> op) {
  co_return co_await detail::first_or_stop(std::move(op), sleep(duration));
}

}  // namespace uruz::runtime
