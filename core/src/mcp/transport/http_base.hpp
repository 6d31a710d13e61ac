// What the two HTTP transports share above their wire: the state their listener
// holds too, the notifications it gathers, and whether the transport is open.
// Releasing a transport stops its listener.
#pragma once

#include <memory>

#include "mcp/transport/transport.hpp"

namespace uruz {

struct HttpTransportState;

class HttpMcpTransport : public McpTransport {
 public:
  ~HttpMcpTransport() override;
  HttpMcpTransport(const HttpMcpTransport&) = delete;
  HttpMcpTransport& operator=(const HttpMcpTransport&) = delete;

  runtime::Receiver<McpNotification> notifications() override;
  bool is_connected() const override;

 protected:
  explicit HttpMcpTransport(std::shared_ptr<HttpTransportState> common);

 private:
  std::shared_ptr<HttpTransportState> common_;
};

}  // namespace uruz
