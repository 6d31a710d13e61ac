/*
 * Keeps running prompts' tokens in a mutex-guarded table that the owner and its entries share
 * through a shared_ptr. enter() files a token under a fresh id and release() erases that id.
 */
#include "session/running_prompts.hpp"

#include <utility>

namespace uruz {

RunningPrompts::Entry& RunningPrompts::Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

void RunningPrompts::Entry::release() {
  // Emptying state_ first makes a repeated release() a no-op.
  auto state = std::move(state_);
  if (!state) return;
  std::lock_guard lock(state->mutex);
  state->tokens.erase(id_);
}

RunningPrompts::Entry RunningPrompts::enter(runtime::CancellationToken token) {
  std::lock_guard lock(state_->mutex);
  uint64_t id = ++state_->last;
  state_->tokens.emplace(id, std::move(token));
  return Entry(state_, id);
}

bool RunningPrompts::cancel_all() {
  std::map<uint64_t, runtime::CancellationToken> tokens;
  {
    std::lock_guard lock(state_->mutex);
    tokens = state_->tokens;
  }
  // Cancelling works on the copy, outside the mutex, so a callback may call release() without
  // deadlock.
  for (const auto& [id, token] : tokens) token.cancel();
  return !tokens.empty();
}

size_t RunningPrompts::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->tokens.size();
}

}  // namespace uruz
