// One connection to a hook server: its transport and the two identifiers the
// server knows this agent by, fixed for the client's life. After construction it
// is only read, so one client is shared by every task that sends over it.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ekt/protocol/messages.hpp"
#include "ekt/transport/transport_layer.hpp"

namespace uruz::ekt {

class EktClient {
 public:
  // Builds the transport the configuration names (a stdio server is started, a
  // WebSocket opened); sends nothing. Throws EktError (the transport's own failure;
  // CapabilityNotSupported for gRPC and Unix sockets).
  static boost::asio::awaitable<std::shared_ptr<EktClient>> connect(Transport config);
  // Over a transport already built.
  explicit EktClient(std::shared_ptr<TransportLayer> transport);

  const std::string& session_id() const { return session_id_; }
  const std::string& agent_id() const { return agent_id_; }

  // The handshake request; its result is read so a malformed one fails, then
  // dropped. Throws EktError.
  boost::asio::awaitable<void> handshake() const;
  // A blocking event type waits for the server's verdict; any other goes out as a
  // notification and allows once it is sent. Throws EktError.
  boost::asio::awaitable<Decision> send_event(EventType type, Json payload) const;

 private:
  std::string session_id_;
  std::string agent_id_;
  std::shared_ptr<TransportLayer> transport_;
};

}  // namespace uruz::ekt
