// Test fixture: the scripted provider server (tests/support/scripted_provider.py)
// as a child process on 127.0.0.1. Replies are queued and recorded requests read
// over its standard streams. One test thread uses it.
#pragma once

#include <chrono>
#include <functional>

#include "support/server_process.hpp"

namespace uruz::testing {

class ScriptedProvider : public ServerProcess {
 public:
  ScriptedProvider() : ServerProcess("scripted_provider.py") {}

  // Queues replies (a JSON array of reply objects, or one reply object).
  void script(const Json& replies);
  // Every request received so far: objects with "method", "path", "headers"
  // ([[name, value], ...]), "body", "client_gone", "bytes_sent".
  Json requests();
  void reset();
  // Polls `requests()` until `ready` holds; fails the test after `limit`.
  Json wait_for_requests(const std::function<bool(const Json&)>& ready,
                         std::chrono::seconds limit = std::chrono::seconds(60));
};

}  // namespace uruz::testing
