#include "runtime/wait_list.hpp"

#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/cancellation.hpp"

namespace uruz::runtime {

namespace asio = boost::asio;
using boost::system::error_code;

struct WaitList::Waiter {
  // Posts the parked task's completion to its executor.
  std::function<void(error_code)> resume;
  std::mutex* mutex = nullptr;
  WaitList* list = nullptr;
  std::list<std::shared_ptr<Waiter>>::iterator position;
  // Set once the waiter has been woken, cancelled or withdrawn.
  std::atomic<bool> done{false};

  // Called once, with the owner's mutex held by a caller that keeps the owner alive.
  void complete(error_code ec) {
    done.store(true, std::memory_order_release);
    auto r = std::move(resume);
    r(ec);
  }
};

namespace {

// Resumes a parked task: its completion is posted to the task's executor.
template <class Handler, class Executor>
std::function<void(error_code)> resumer(Handler handler, Executor executor) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  return [shared, executor](error_code ec) { asio::post(executor, [shared, ec] { std::move (*shared)(ec); }); };
}

}  // namespace

std::weak_ptr<WaitList::Waiter> WaitList::park_task(std::mutex& mutex, std::function<void(error_code)> resume) {
  auto waiter = std::make_shared<Waiter>();
  waiter->resume = std::move(resume);
  waiter->mutex = &mutex;
  waiter->list = this;
  waiters_.push_back(waiter);
  waiter->position = std::prev(waiters_.end());
  return waiter;
}

template <class Slot>
void WaitList::abort_on(Slot& slot, std::weak_ptr<Waiter> weak) {
  if (!slot.is_connected()) return;
  slot.assign([weak = std::move(weak)](asio::cancellation_type type) {
    if (type != asio::cancellation_type::none) abandon(weak, asio::error::operation_aborted);
  });
}

WaitList::~WaitList() {
  for (auto& waiter : waiters_) waiter->complete(asio::error::operation_aborted);
  waiters_.clear();
}

asio::awaitable<bool> WaitList::wait_unless(std::mutex& mutex, Condition ready, const CancellationToken& stop) {
  {
    std::lock_guard lock(mutex);
    if (ready()) co_return true;
    if (stop.is_cancelled()) co_return false;
  }
  auto executor = co_await asio::this_coro::executor;
  std::optional<CancellationToken::OnCancel> on_stop;
  bool stopped = false;
  // A named local, as in `wait`.
  auto initiation = [this, &mutex, &ready, &stop, &on_stop, &stopped, executor](auto handler) {
    std::unique_lock lock(mutex);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto handler_executor = asio::get_associated_executor(handler, executor);
    // `ready()` may take what it finds: it is asked once.
    const bool now = ready();
    if (now || stop.is_cancelled()) {
      stopped = !now;
      lock.unlock();
      asio::post(handler_executor, asio::append(std::move(handler), error_code()));
      return;
    }
    std::weak_ptr<Waiter> weak = park_task(mutex, resumer(std::move(handler), handler_executor));
    abort_on(slot, weak);
    // The token ends the wait with a plain completion; `stopped` tells it apart.
    // It is written only while the waiter is parked, so never after the wait ended.
    lock.unlock();
    on_stop.emplace(stop.on_cancel([weak, &stopped] { abandon(weak, error_code(), &stopped); }));
    if (!on_stop->registered()) abandon(weak, error_code(), &stopped);  // cancelled since the check
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(std::move(initiation),
                                                                                  asio::use_awaitable);
  co_return !stopped;
}

asio::awaitable<void> WaitList::wait(std::mutex& mutex, Condition ready) {
  {
    std::lock_guard lock(mutex);
    if (ready()) co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  // A named initiation (see the co_await rule in runtime/runtime.hpp).
  auto initiation = [this, &mutex, &ready, executor](auto handler) {
    std::unique_lock lock(mutex);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto handler_executor = asio::get_associated_executor(handler, executor);
    if (ready()) {
      lock.unlock();
      asio::post(handler_executor, asio::append(std::move(handler), error_code()));
      return;
    }
    abort_on(slot, park_task(mutex, resumer(std::move(handler), handler_executor)));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(std::move(initiation),
                                                                                  asio::use_awaitable);
}

// Nothing here holds the owner alive: the resumed task may be its last user and
// free it (and its mutex), so it resumes only once the mutex is released.
void WaitList::abandon(const std::weak_ptr<Waiter>& weak, error_code ec, bool* stopped) {
  auto w = weak.lock();
  if (!w || w->done.load(std::memory_order_acquire)) return;
  std::function<void(error_code)> resume;
  {
    std::lock_guard guard(*w->mutex);
    if (w->done.load(std::memory_order_acquire)) return;
    if (stopped) *stopped = true;
    w->list->waiters_.erase(w->position);
    w->done.store(true, std::memory_order_release);
    resume = std::move(w->resume);
  }
  resume(ec);
}

WaitList::Ticket WaitList::park(std::function<void()> wake) {
  auto waiter = std::make_shared<Waiter>();
  waiter->resume = [wake = std::move(wake)](error_code) { wake(); };
  waiter->list = this;
  waiters_.push_back(waiter);
  waiter->position = std::prev(waiters_.end());
  return waiter;
}

bool WaitList::withdraw(const Ticket& ticket) {
  if (!ticket || ticket->done.load(std::memory_order_acquire)) return false;
  waiters_.erase(ticket->position);
  ticket->done.store(true, std::memory_order_release);
  ticket->resume = nullptr;
  return true;
}

bool WaitList::wake_one() {
  if (waiters_.empty()) return false;
  auto waiter = std::move(waiters_.front());
  waiters_.pop_front();
  waiter->complete(error_code());
  return true;
}

void WaitList::wake_all() {
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& waiter : waiters) waiter->complete(error_code());
}

}  // namespace uruz::runtime
