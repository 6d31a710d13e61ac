/*
 * Spreads one cancellation through waiting coroutines and a tree of child tokens. Flag, wait list
 * and children live in a State that copies of a token share; parents hold children weakly, so a
 * parent keeps no child alive.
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
  std::vector<std::weak_ptr<State>> children;

  void cancel() {
    std::vector<std::weak_ptr<State>> children_now;
    {
      std::lock_guard lock(mutex);
      if (cancelled.exchange(true)) return;
      waiting.wake_all();
      // Taking the list out lets the children be cancelled after this lock is released, so the
      // recursion never holds two levels' mutexes at once.
      children_now.swap(children);
    }
    for (auto& weak : children_now)
      if (auto child = weak.lock()) child->cancel();
  }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  // The local reference keeps the state alive while the coroutine is suspended, even if the token
  // itself is gone.
  auto state = state_;
  while (!state->cancelled.load(std::memory_order_acquire))
    co_await state->waiting.wait(state->mutex, [&] { return state->cancelled.load(); });
}

CancellationToken CancellationToken::child() const {
  CancellationToken token;
  // cancel() sets the flag and takes the children under this same mutex, so a new child is either
  // in the list it takes or born cancelled.
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled.load()) {
    token.state_->cancelled.store(true);
  } else {
    // Forget children that are gone, so a long-lived parent does not grow.
    std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
    state_->children.push_back(token.state_);
  }
  return token;
}

}  // namespace uruz::runtime
