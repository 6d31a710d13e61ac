#include "llm/shared_messages.hpp"

#include <atomic>

namespace uruz {

std::vector<Message> SharedMessages::take() && {
  auto held = std::move(messages_);
  messages_ = std::make_shared<std::vector<Message>>();
  if (held.use_count() == 1) {
    // The other holders' last reads happen before their release of the count; this
    // fence orders the move after them.
    std::atomic_thread_fence(std::memory_order_acquire);
    return std::move(*held);
  }
  return *held;
}

}  // namespace uruz
