// Sleeping and time-outs, on the caller's executor.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/race.hpp"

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

namespace detail {
// Keeps a time-out's timer set while the raced operation runs.
class ArmedTimer {
 public:
  explicit ArmedTimer(std::shared_ptr<boost::asio::steady_timer> timer) : timer_(std::move(timer)) {}
  ArmedTimer(ArmedTimer&&) noexcept = default;
  ~ArmedTimer() {
    if (timer_) timer_->cancel();
  }

 private:
  std::shared_ptr<boost::asio::steady_timer> timer_;
};
}  // namespace detail

// Runs `op` for at most `duration`; nullopt (and `op` cancelled) when time runs
// out first. A value `op` finished with is handed back even when the time ran out
// meanwhile. An exception of `op` is rethrown as soon as it happens.
template <class T>
boost::asio::awaitable<std::optional<ValueOf<T>>> timeout(Clock::duration duration, boost::asio::awaitable<T> op) {
  auto arm = [duration](std::shared_ptr<detail::StopRace> race, const auto& executor) {
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, duration);
    // The timer completes on the operation's executor, where the cancellation is
    // emitted at once.
    timer->async_wait([race](boost::system::error_code ec) {
      if (!ec && race->mark_stopped()) race->emit(boost::asio::cancellation_type::terminal);
    });
    return detail::ArmedTimer(std::move(timer));
  };
  co_return co_await detail::race_against(std::move(op), std::move(arm));
}

}  // namespace uruz::runtime
