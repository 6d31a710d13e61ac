// Tasks (and callbacks) parked until another task or thread wakes them: the
// building block of the channels, locks and tokens. A WaitList is guarded by a
// mutex its owner holds; a waiter parks only after checking its condition under
// that mutex, so no wake-up is lost. A parked task honours Asio cancellation (a
// losing branch of a race, a cancelled task) by ending with operation_aborted.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace uruz::runtime {

class CancellationToken;

class WaitList {
 public:
  // The condition a wait checks under the owner's mutex. It refers to a callable
  // that must outlive the wait: name it as a local before awaiting (see the co_await
  // rule in runtime/runtime.hpp).
  class Condition {
   public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Condition>>>
    Condition(F& f)  // NOLINT: made implicitly from the named callable
        : object_(static_cast<void*>(&f)),
          call_([](void* object) { return static_cast<bool>((*static_cast<F*>(object))()); }) {}
    bool operator()() const { return call_(object_); }

   private:
    void* object_;
    bool (*call_)(void*);
  };

  struct Waiter;
  // A parked callback, for withdrawing it.
  using Ticket = std::shared_ptr<Waiter>;

  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  // Pending waits end with operation_aborted; parked callbacks run.
  ~WaitList();

  // Returns at once when `ready()` holds (evaluated under `mutex`), else parks until
  // woken. Throws boost::system::system_error(operation_aborted) when cancelled.
  // Being woken does not mean `ready()` holds: callers check again.
  boost::asio::awaitable<void> wait(std::mutex& mutex, Condition ready);
  // Like `wait`, and also ends (false) when `stop` is cancelled while parked; a
  // token cancelled already ends it at once unless `ready()` holds. Costs no task
  // of its own, so a wait that finds its condition holds returns without a hop.
  boost::asio::awaitable<bool> wait_unless(std::mutex& mutex, Condition ready, const CancellationToken& stop);

  // The caller holds the owner's mutex and has checked its condition. `wake` runs
  // once, when the list wakes it (or is destroyed), on the waking thread and under
  // the owner's mutex: it must not block or take that mutex.
  Ticket park(std::function<void()> wake);
  // The caller holds the owner's mutex. Removes a parked callback that has not run
  // yet; false when it has.
  bool withdraw(const Ticket& ticket);

  // The caller holds the owner's mutex. Wakes the longest-parked waiter; false when none.
  bool wake_one();
  void wake_all();
  bool empty() const { return waiters_.empty(); }
  size_t size() const { return waiters_.size(); }

 private:
  // The caller holds the owner's mutex: parks a task that `resume` resumes.
  std::weak_ptr<Waiter> park_task(std::mutex& mutex, std::function<void(boost::system::error_code)> resume);
  // Asio's cancellation of the parked task (a lost race) ends its wait with
  // operation_aborted.
  template <class Slot>
  static void abort_on(Slot& slot, std::weak_ptr<Waiter> weak);
  // Removes a parked waiter that has not been woken (setting `*stopped` meanwhile,
  // if given) and resumes it with `ec`.
  static void abandon(const std::weak_ptr<Waiter>& weak, boost::system::error_code ec, bool* stopped = nullptr);

  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace uruz::runtime
