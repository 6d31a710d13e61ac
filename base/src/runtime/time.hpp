// Sleeping and time-outs, on the caller's executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ratio>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/race.hpp"

namespace uruz::runtime {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// The instant `duration` after now, or the clock's last instant when that lies
// beyond what the clock can count to: a time limit too long for the clock never
// runs out. A limit of zero or less is now. Every user-given duration becomes a
// timer's deadline through it.
template <class Rep, class Period>
Clock::time_point deadline_after(std::chrono::duration<Rep, Period> duration) {
  using Given = std::chrono::duration<Rep, Period>;
  static_assert(std::ratio_less_equal_v<Clock::period, Period>, "a unit no finer than the clock's");
  const Clock::time_point now = Clock::now();
  if (duration <= Given::zero()) return now;
  // What is left of the clock, in the given unit: rounded down, so that a duration
  // within it converts back to the clock's unit without overflow.
  const auto room = std::chrono::duration_cast<Given>(Clock::time_point::max() - now);
  if (duration > room) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(duration);
}

// The same for a count of milliseconds, as configurations and tools give it.
Clock::time_point deadline_after_ms(uint64_t milliseconds);

// `milliseconds` in the clock's unit, or the longest span that unit holds when it
// holds no more: as a time limit, that one never runs out.
Clock::duration clock_duration_ms(uint64_t milliseconds);

// Waits until `deadline`; a cancelled sleep throws operation_aborted.
boost::asio::awaitable<void> sleep_until(Clock::time_point deadline);

// Waits `duration` (see deadline_after); a cancelled sleep throws operation_aborted.
template <class Rep, class Period>
boost::asio::awaitable<void> sleep(std::chrono::duration<Rep, Period> duration) {
  return sleep_until(deadline_after(duration));
}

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

// Runs `op` until `deadline`; nullopt (and `op` cancelled) when time runs out
// first. A value `op` finished with is handed back even when the time ran out
// meanwhile. An exception of `op` is rethrown as soon as it happens.
template <class T>
boost::asio::awaitable<std::optional<ValueOf<T>>> timeout_at(Clock::time_point deadline, boost::asio::awaitable<T> op) {
  auto arm = [deadline](std::shared_ptr<detail::StopRace> race, const auto& executor) {
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, deadline);
    // The timer completes on the operation's executor, where the cancellation is
    // emitted at once.
    timer->async_wait([race](boost::system::error_code ec) {
      if (!ec && race->mark_stopped()) race->emit(boost::asio::cancellation_type::terminal);
    });
    return detail::ArmedTimer(std::move(timer));
  };
  co_return co_await detail::race_against(std::move(op), std::move(arm));
}

// Runs `op` for at most `duration` (see deadline_after), as timeout_at.
template <class T, class Rep, class Period>
boost::asio::awaitable<std::optional<ValueOf<T>>> timeout(std::chrono::duration<Rep, Period> duration,
                                                          boost::asio::awaitable<T> op) {
  return timeout_at(deadline_after(duration), std::move(op));
}

}  // namespace uruz::runtime
