#include "runtime/wait_list.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace uruz::runtime {

namespace asio = boost::asio;
using boost::system::error_code;

struct WaitList::Waiter {
  // Posts the parked task's completion to its executor.
  std::function<void(error_code)> resume;
  std::mutex* mutex = nullptr;
  WaitList* list = nullptr;
  std::list<std::shared_ptr<Waiter>>::iterator position;
  std::atomic<bool> done{false};

  // Called once, with the owner's mutex held by a caller that keeps the owner alive.
  void complete(error_code ec) {
    done.store(true, std::memory_order_release);
    auto r = std::move(resume);
    r(ec);
  }
};

WaitList::~WaitList() {
  for (auto& waiter : waiters_) waiter->complete(asio::error::operation_aborted);
  waiters_.clear();
}

asio::awaitable<void> WaitList::wait(std::mutex& mutex, std::function<bool()> ready) {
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
        auto waiter = std::make_shared<Waiter>();
        using Handler = decltype(handler);
        auto shared = std::make_shared<Handler>(std::move(handler));
        waiter->resume = [shared, handler_executor](error_code ec) {
          asio::post(handler_executor, [shared, ec] { std::move(*shared)(ec); });
        };
        waiter->mutex = &mutex;
        waiter->list = this;
        waiters_.push_back(waiter);
        waiter->position = std::prev(waiters_.end());
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            auto w = weak.lock();
            if (!w || w->done.load(std::memory_order_acquire)) return;
            std::function<void(error_code)> resume;
            {
              std::lock_guard guard(*w->mutex);
              if (w->done.load(std::memory_order_acquire)) return;
              w->list->waiters_.erase(w->position);
              w->done.store(true, std::memory_order_release);
              resume = std::move(w->resume);
            }
            // Nothing here holds the owner alive: the resumed task may be its last
            // user and free it (and its mutex), so it resumes only once the mutex
            // is released.
            resume(asio::error::operation_aborted);
          });
        }
      };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(std::move(initiation),
                                                                               asio::use_awaitable);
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
