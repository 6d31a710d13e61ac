// The conversation handed to one model call, shared instead of copied: a client
// reads it while it builds its request body and holds no reference after the call.
// A caller that owns the conversation lends it for the call and takes it back
// afterwards, so a request costs no copy of the history. Read-only once made; any
// thread may read it.
#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include "llm/message.hpp"

namespace uruz {

class SharedMessages {
 public:
  SharedMessages() : SharedMessages(std::vector<Message>{}) {}
  SharedMessages(std::vector<Message> messages)  // NOLINT: made implicitly at the call
      : messages_(std::make_shared<std::vector<Message>>(std::move(messages))) {}
  SharedMessages(std::initializer_list<Message> messages) : SharedMessages(std::vector<Message>(messages)) {}

  const std::vector<Message>& operator*() const { return *messages_; }
  const std::vector<Message>* operator->() const { return messages_.get(); }
  auto begin() const { return messages_->cbegin(); }
  auto end() const { return messages_->cend(); }
  size_t size() const { return messages_->size(); }
  bool empty() const { return messages_->empty(); }

  // The messages back: moved out when no copy of this handle is left, copied
  // otherwise (someone kept one). This handle is empty afterwards.
  std::vector<Message> take() &&;

 private:
  std::shared_ptr<std::vector<Message>> messages_;
};

}  // namespace uruz
