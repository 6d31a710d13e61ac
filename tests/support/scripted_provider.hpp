// Test fixture: the scripted provider server (tests/support/scripted_provider.py)
// as a child process on 127.0.0.1. Replies are queued and recorded requests read
// over its standard streams. The server refuses model requests a provider would
// refuse (status 400), and the fixture fails the test that sent one when it is
// destroyed, unless the test said it sends them on purpose. One test thread uses it.
#pragma once

#include <chrono>
#include <functional>

#include "support/server_process.hpp"

namespace uruz::testing {

class ScriptedProvider : public ServerProcess {
 public:
  ScriptedProvider() : ServerProcess("scripted_provider.py") {}
  ~ScriptedProvider();
  ScriptedProvider(const ScriptedProvider&) = delete;
  ScriptedProvider& operator=(const ScriptedProvider&) = delete;

  // Queues replies (a JSON array of reply objects, or one reply object).
  void script(const Json& replies);
  // Every request received so far: objects with "method", "path", "headers"
  // ([[name, value], ...]), "body", "client_gone", "bytes_sent".
  Json requests();
  void reset();
  // For a test that sends requests a provider would refuse, on purpose: the server
  // takes them as they come, and the test is not failed for them.
  void allow_invalid_requests();
  // The invalid requests received so far: objects with "path" and "problems".
  Json violations();
  // Polls `requests()` until `ready` holds; fails the test after `limit`.
  Json wait_for_requests(const std::function<bool(const Json&)>& ready,
                         std::chrono::seconds limit = std::chrono::seconds(60));

 private:
  bool invalid_allowed_ = false;
};

}  // namespace uruz::testing
