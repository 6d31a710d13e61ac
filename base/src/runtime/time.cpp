/*
 * Turns millisecond counts into steady-clock deadlines and spans that stop at the clock's maximum
 * instead of overflowing, and suspends a coroutine until such a deadline.
 */
#include "runtime/time.hpp"

namespace uruz::runtime {

Clock::time_point deadline_after_ms(uint64_t milliseconds) {
  return deadline_after(std::chrono::duration<uint64_t, std::milli>(milliseconds));
}

Clock::duration clock_duration_ms(uint64_t milliseconds) {
  using Given = std::chrono::duration<uint64_t, std::milli>;
  const Given given(milliseconds);
  // Compared in whole milliseconds, rounded down, so a count that passes converts to the clock's
  // unit without overflow.
  if (given > std::chrono::duration_cast<Given>(Clock::duration::max())) return Clock::duration::max();
  return std::chrono::duration_cast<Clock::duration>(given);
}

boost::asio::awaitable<void> sleep_until(Clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace uruz::runtime
