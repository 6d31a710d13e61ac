// The hook server over a WebSocket (ws, or wss verified against the system's
// trusted roots): one compact JSON message per text message each way. A reader
// task matches each response to the waiting request by id; binary messages, pings
// and pongs are ignored, the server's Close ends the reading. A message is held to
// the JSON-RPC message bound while it is read: one past it is dropped and fails the
// request it names. Releasing the transport drops the connection. Any task may call.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ekt/transport/transport_layer.hpp"

namespace uruz::jsonrpc {
class PendingRequests;
}

namespace uruz::ekt {

// `url` with the credential as its query parameter ("token" for a bearer token,
// "api_key" for a key), percent-encoded and joined to a query already there.
std::string websocket_address(const std::string& url, const std::optional<AuthConfig>& auth);

class EktWebSocketTransport final : public TransportLayer {
 public:
  // Opens the connection: connecting and the TLS and WebSocket handshakes have 30
  // seconds together. Throws EktError::Transport "WebSocket connection failed: {}".
  static boost::asio::awaitable<std::shared_ptr<EktWebSocketTransport>> connect(std::string url,
                                                                                std::optional<AuthConfig> auth);
  ~EktWebSocketTransport() override;

  // Throws EktError: Transport "Failed to send: {}", Timeout after 10 s without a
  // response, ConnectionClosed, Protocol "EKT message from '{url}' exceeds {} bytes"
  // for a response past the message bound.
  boost::asio::awaitable<EktResponse> send_request(EktRequest request) override;
  boost::asio::awaitable<void> send_notification(EktNotification notification) override;
  // Sends a Close message without code or reason. Throws EktError::Transport
  // "Failed to close: {}".
  boost::asio::awaitable<void> close() override;

  size_t pending_count() const;

  class Connection;

 private:
  EktWebSocketTransport(std::shared_ptr<Connection> connection, std::shared_ptr<jsonrpc::PendingRequests> pending);

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<jsonrpc::PendingRequests> pending_;
};

}  // namespace uruz::ekt
