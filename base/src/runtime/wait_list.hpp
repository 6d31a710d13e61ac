// Tasks parked until another task or thread wakes them: the building block of the
// channels, locks and tokens. A WaitList is guarded by a mutex its owner holds; a
// task parks only after checking its condition under that mutex, so no wake-up is
// lost. A parked wait honours Asio cancellation (a losing branch of `||`, a
// cancelled task) by ending with operation_aborted.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace uruz::runtime {

class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  // Pending waits end with operation_aborted.
  ~WaitList();

  // Returns at once when `ready()` holds (evaluated under `mutex`), else parks until
  // woken. Throws boost::system::system_error(operation_aborted) when cancelled.
  // Being woken does not mean `ready()` holds: callers check again.
  boost::asio::awaitable<void> wait(std::mutex& mutex, std::function<bool()> ready);

  // The caller holds the owner's mutex. Wakes the longest-parked task; false when none.
  bool wake_one();
  void wake_all();
  bool empty() const { return waiters_.empty(); }
  size_t size() const { return waiters_.size(); }

  struct Waiter;

 private:
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace uruz::runtime
