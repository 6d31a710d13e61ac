// Test fixture: the scripted EKT hook server (tests/support/ekt_server.py) as a
// child process on 127.0.0.1, its answers queued per event type and the messages
// it received read over its standard streams. One test thread uses it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/server_process.hpp"

namespace uruz::testing {

class EktServer : public ServerProcess {
 public:
  enum class Tls { Off, SelfSigned };
  // With Tls::SelfSigned it serves over TLS with a certificate for localhost and
  // 127.0.0.1 that no one trusts.
  explicit EktServer(Tls tls = Tls::Off);

  // The URL hook clients are given.
  std::string endpoint() const { return url("/ekt"); }
  // The WebSocket endpoint ("ws://127.0.0.1:{port}/ws"), followed by `tail`.
  std::string ws_endpoint(std::string_view tail = "") const;
  // The program and arguments of a stdio hook server that relays every line it
  // reads to this server (recorded with the path "stdio").
  std::string stdio_program() const { return "python3"; }
  std::vector<std::string> stdio_args() const;
  // Queues answers (an array, or one answer object) for messages of one event
  // type ("handshake" for the handshake).
  void script(const std::string& event_type, const Json& answers);
  // Every message received so far: objects with "path", "headers", "body" and
  // "message" (the parsed JSON, or null).
  Json messages();
  // The params of every event message received so far, in order.
  Json events();
  void reset();
  // Polls `events()` until `ready` holds; fails the test after `limit`.
  Json wait_for_events(const std::function<bool(const Json&)>& ready,
                       std::chrono::seconds limit = std::chrono::seconds(30));
};

}  // namespace uruz::testing
