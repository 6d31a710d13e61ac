// The model client a session's model calls go to now, shared with the tools that
// start model calls of their own (a sub-agent, a team, a skill, a document query).
// `/model` puts another client in while they hold the slot; each of them takes the
// client in force when its work starts and keeps it to the work's end. Any thread.
#pragma once

#include <memory>

#include "sync/rw_lock.hpp"

namespace uruz {

class LlmClient;

class LlmClientSlot {
 public:
  explicit LlmClientSlot(std::shared_ptr<LlmClient> client);

  // The client in force now (null when the session was made without one).
  std::shared_ptr<LlmClient> get() const;
  // Puts `client` in; work under way keeps the client it took.
  void set(std::shared_ptr<LlmClient> client);

 private:
  RwLock<std::shared_ptr<LlmClient>> client_;
};

}  // namespace uruz
