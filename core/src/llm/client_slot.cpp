#include "llm/client_slot.hpp"

#include <utility>

#include "llm/client.hpp"

namespace uruz {

LlmClientSlot::LlmClientSlot(std::shared_ptr<LlmClient> client) : client_(std::move(client)) {}

std::shared_ptr<LlmClient> LlmClientSlot::get() const { return *read_or_recover(client_); }

void LlmClientSlot::set(std::shared_ptr<LlmClient> client) {
  // The client put out is released after the lock, by whoever holds it last.
  std::shared_ptr<LlmClient> out = std::exchange(*write_or_recover(client_), std::move(client));
}

}  // namespace uruz
