// Sleeping, time-outs and races between two awaitables, on the caller's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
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

// Runs `op` for at most `duration`; nullopt (and `op` cancelled) when time runs out.
template <class T>
boost::asio::awaitable<std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>> timeout(
    Clock::duration duration, boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  using R = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  auto result = co_await (std::move(op) || sleep(duration));
  if (result.index() == 0) {
    if constexpr (std::is_void_v<T>) {
      co_return R{};
    } else {
      co_return std::move(std::get<0>(result));
    }
  }
  co_return std::nullopt;
}

// Runs both and returns the first to finish as a variant; the other is cancelled
// and awaited before this returns.
template <class A, class B>
auto race(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  return std::move(a) || std::move(b);
}

}  // namespace uruz::runtime
