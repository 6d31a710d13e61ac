/*
 * Carries one cancellation to parked tasks, callbacks and child tokens. The first cancel() sets
 * the flag and takes the lists out under the state's mutex, then runs the callbacks and cancels
 * the children with the mutex released; later calls return at once. Registration checks the flag
 * under the same mutex, so a callback or child is either in the lists taken or finds the token
 * already cancelled. A thread-local token serves blocking jobs.
 */
#include "runtime/cancellation.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "runtime/wait_list.hpp"

namespace uruz::runtime {

struct CancellationToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  WaitList waiting;
  // Weak, so a parent does not keep its children's state alive.
  std::vector<std::weak_ptr<State>> children;
  // Taken out whole by the cancelling thread, which runs them outside the mutex.
  std::list<std::function<void()>> callbacks;

  void cancel() {
    std::vector<std::weak_ptr<State>> children_now;
    std::list<std::function<void()>> callbacks_now;
    {
      std::lock_guard lock(mutex);
      if (cancelled.exchange(true)) return;
      waiting.wake_all();
      children_now.swap(children);
      callbacks_now.swap(callbacks);
    }
    // Outside the mutex, a callback may call on_cancel() or child() on this same token without
    // locking the mutex twice.
    for (auto& callback : callbacks_now) callback();
    for (auto& weak : children_now)
      if (auto child = weak.lock()) child->cancel();
  }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  auto state = state_;
  auto cancelled = [&] { return state->cancelled.load(); };
  while (!state->cancelled.load(std::memory_order_acquire)) co_await state->waiting.wait(state->mutex, cancelled);
}

CancellationToken::OnCancel CancellationToken::on_cancel(std::function<void()> callback) const {
  OnCancel handle;
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled.load()) return handle;
  // List iterators survive other inserts and erases, so the handle can later remove just its own
  // entry.
  handle.position_ = state_->callbacks.insert(state_->callbacks.end(), std::move(callback));
  handle.state_ = state_;
  return handle;
}

CancellationToken::OnCancel::OnCancel(OnCancel&& other) noexcept
    : state_(std::move(other.state_)), position_(other.position_) {
  other.state_.reset();
}

CancellationToken::OnCancel::~OnCancel() {
  // Declared before the lock, so the mutex is unlocked before this reference, perhaps the last,
  // goes.
  auto state = std::static_pointer_cast<State>(state_.lock());
  if (!state) return;
  std::lock_guard lock(state->mutex);
  // Once cancelled, the callback belongs to the cancelling thread.
  if (!state->cancelled.load()) state->callbacks.erase(position_);
}

CancellationToken CancellationToken::child() const {
  CancellationToken token;
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled.load()) {
    // Needs no lock on the new token's state, which no other thread can reach yet.
    token.state_->cancelled.store(true);
  } else {
    // Forget children that are gone, so a long-lived parent does not grow.
    std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
    state_->children.push_back(token.state_);
  }
  return token;
}

namespace {
thread_local std::optional<CancellationToken> current_blocking_job;
}  // namespace

CancellationToken blocking_job_token() { return current_blocking_job ? *current_blocking_job : CancellationToken(); }

// A moved-from optional still counts as holding a value, so the body must overwrite it. The
// destructor puts the earlier token back, which lets scopes nest.
detail::BlockingJobScope::BlockingJobScope(CancellationToken token) : previous_(std::move(current_blocking_job)) {
  current_blocking_job = std::move(token);
}

detail::BlockingJobScope::~BlockingJobScope() { current_blocking_job = std::move(previous_); }

}  // namespace uruz::runtime
