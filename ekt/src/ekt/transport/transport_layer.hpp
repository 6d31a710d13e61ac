// The connection to a hook server: its configuration and the interface every
// transport implements. A transport is shared between tasks and accepts calls
// from several at once.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ekt/protocol/messages.hpp"

namespace uruz::ekt {

// The credential of a network transport.
struct AuthMethod {
  struct ApiKey {
    std::string key;
  };
  struct BearerToken {
    std::string token;
  };
  std::variant<ApiKey, BearerToken> value;
};

struct AuthConfig {
  AuthMethod method;
};

struct Transport {
  struct Stdio {
    std::string program;
    std::vector<std::string> args;
  };
  struct Http {
    std::string url;
    std::optional<AuthConfig> auth;
  };
  struct WebSocket {
    std::string url;
    std::optional<AuthConfig> auth;
  };
  struct Grpc {
    std::string url;
    std::optional<AuthConfig> auth;
  };
  struct UnixSocket {
    std::string path;
  };
  std::variant<Stdio, Http, WebSocket, Grpc, UnixSocket> value;
};

// Every operation throws EktError on failure.
class TransportLayer {
 public:
  virtual ~TransportLayer() = default;
  // Delivers the request and completes with the response that answers it.
  virtual boost::asio::awaitable<EktResponse> send_request(EktRequest request) = 0;
  // Completes once the notification is handed to the connection.
  virtual boost::asio::awaitable<void> send_notification(EktNotification notification) = 0;
  virtual boost::asio::awaitable<void> close() = 0;
};

}  // namespace uruz::ekt
