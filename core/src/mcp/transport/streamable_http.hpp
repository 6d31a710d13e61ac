// An MCP server at one HTTP endpoint: every message is a POST to it, answered by a
// JSON body or an event stream carrying the response (notifications on that
// stream are skipped). The server's "Mcp-Session-Id" is kept and sent with every
// later POST and with the DELETE that `close` sends. A listener keeps a GET event
// stream open for the server's own notifications, reconnecting after 500 ms,
// doubling up to 30 s; a server that refuses the GET gets no further one. Each
// request, its body included, is bounded by the server's tool time-out. A body or
// event past the peer's message bound is not kept: the request it answers fails
// with "MCP message from '{server}' exceeds {N} bytes". Closing or
// releasing the transport stops the listener. Any task may call it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "mcp/transport/http_base.hpp"

namespace uruz {

class StreamableHttpTransport final : public HttpMcpTransport {
 public:
  // Contacts nothing but the listener's first GET; succeeds whether or not the
  // server can be reached.
  static boost::asio::awaitable<std::shared_ptr<StreamableHttpTransport>> connect_with_timeout(
      std::string url, std::map<std::string, std::string> headers, uint64_t timeout_secs, McpPeer peer = {});

  boost::asio::awaitable<JsonRpcResponse> request(JsonRpcRequest request) override;
  boost::asio::awaitable<void> notify(JsonRpcNotification notification) override;
  boost::asio::awaitable<void> close() override;

  struct State;

 private:
  explicit StreamableHttpTransport(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace uruz
