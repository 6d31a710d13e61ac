/*
 * Builds the transport a configuration names and runs the handshake and event exchanges over it.
 * Each exchange turns a message into JSON parameters, wraps them in a request or notification and
 * awaits the transport. Replies pass through result_of, then read_result, so server errors, absent
 * results and unreadable results surface as EktError.
 */
#include "ekt/client/ekt_client.hpp"

#include "ekt/protocol/ekt_error.hpp"
#include "ekt/transport/http/ekt_http_transport.hpp"
#include "ekt/transport/stdio/ekt_stdio_transport.hpp"
#include "ekt/transport/websocket/ekt_websocket_transport.hpp"
#include "error.hpp"

namespace uruz::ekt {

namespace {

// The result of a reply, or the protocol failure it stands for.
const JsonNode& result_of(const EktResponse& response, const char* failed) {
  // The error is checked first, so a reply carrying both an error and a result counts as failed.
  // The returned reference points into the response, which the caller must keep alive while
  // reading.
  if (response.error) throw EktError::protocol(std::string(failed) + response.error->message);
  if (!response.result) throw EktError::protocol("Missing result");
  return *response.result;
}

// Translates JsonReadError alone; other exceptions pass through unchanged.
template <class F>
auto read_result(F read) -> decltype(read()) {
  try {
    return read();
  } catch (const JsonReadError& error) {
    throw EktError::serialization(error.what());
  }
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<EktClient>> EktClient::connect(Transport config) {
  std::shared_ptr<TransportLayer> transport;
  if (auto* http = std::get_if<Transport::Http>(&config.value)) {
    transport = std::make_shared<EktHttpTransport>(http->url, http->auth);
  } else if (std::holds_alternative<Transport::Grpc>(config.value)) {
    throw EktError::capability_not_supported("gRPC transport not yet implemented");
  } else if (std::holds_alternative<Transport::UnixSocket>(config.value)) {
    throw EktError::capability_not_supported("Unix socket transport not yet implemented");
  } else if (auto* stdio = std::get_if<Transport::Stdio>(&config.value)) {
    transport = EktStdioTransport::spawn(stdio->program, stdio->args);
  } else {
    // The last alternative left; std::get would throw for another one. config was taken by value
    // and lives in the coroutine frame, so this reference stays valid across the await.
    auto& websocket = std::get<Transport::WebSocket>(config.value);
    transport = co_await EktWebSocketTransport::connect(websocket.url, websocket.auth);
  }
  co_return std::make_shared<EktClient>(std::move(transport));
}

EktClient::EktClient(std::shared_ptr<TransportLayer> transport)
    : session_id_(new_request_id()), agent_id_(new_request_id()), transport_(std::move(transport)) {}

boost::asio::awaitable<void> EktClient::handshake() const {
  const Json params = HandshakeRequest::make(session_id_, agent_id_).to_json();
  // Named before it is awaited (the co_await rule in runtime/runtime.hpp).
  EktRequest request = EktRequest::make(kHandshakeMethod, params);
  const EktResponse response = co_await transport_->send_request(std::move(request));
  const JsonNode& result = result_of(response, "Handshake failed: ");
  // Without the wrapper a malformed result would escape as JsonReadError.
  read_result([&] { return HandshakeResponse::read(result); });
}

boost::asio::awaitable<Decision> EktClient::send_event(EventType type, Json payload) const {
  const Json params = EktEvent::make(type, session_id_, agent_id_, std::move(payload)).to_json();
  // No reply exists for a notification, so Allow is made up locally; if sending throws, no
  // decision is returned.
  if (!is_blocking(type)) {
    EktNotification notification = EktNotification::make(kEventMethod, params);
    co_await transport_->send_notification(std::move(notification));
    co_return Decision{Decision::Allow{}};
  }
  EktRequest request = EktRequest::make(kEventMethod, params);
  const EktResponse response = co_await transport_->send_request(std::move(request));
  const JsonNode& result = result_of(response, "Event failed: ");
  // A server error or unreadable verdict throws instead of becoming a Decision, so the caller must
  // choose what a failed blocking event means.
  co_return read_result([&] { return Decision::read(result); });
}

}  // namespace uruz::ekt
