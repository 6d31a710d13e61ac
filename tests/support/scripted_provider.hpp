// Test fixture: the scripted provider server (tests/support/scripted_provider.py)
// as a child process on 127.0.0.1. Starting it waits for the port it prints;
// replies are queued and recorded requests read over its standard streams.
// Destroying it closes its input and waits for it to end. One test thread uses it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace uruz::testing {

class ScriptedProvider {
 public:
  ScriptedProvider();
  ~ScriptedProvider();
  ScriptedProvider(const ScriptedProvider&) = delete;
  ScriptedProvider& operator=(const ScriptedProvider&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path = "") const;

  // Queues replies (a JSON array of reply objects, or one reply object).
  void script(const Json& replies);
  // Every request received so far: objects with "method", "path", "headers"
  // ([[name, value], ...]), "body", "client_gone", "bytes_sent".
  Json requests();
  void reset();
  // Polls `requests()` until `ready` holds; fails the test after `limit`.
  Json wait_for_requests(const std::function<bool(const Json&)>& ready,
                         std::chrono::seconds limit = std::chrono::seconds(60));

  // The value of a request's header (case-insensitive name), or "".
  static std::string header(const Json& request, std::string_view name);

 private:
  Json command(const Json& cmd);
  std::string read_line();

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
  uint16_t port_ = 0;
};

}  // namespace uruz::testing
