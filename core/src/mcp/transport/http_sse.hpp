// An MCP server reached over HTTP with server-sent events. Construction first asks
// "{url}/health" (whatever answers, or nothing within the time-out, it goes on),
// then starts a listener that holds a GET
// of the event stream (the configured URL when it ends in "/sse", else
// "{url}/sse") and reconnects after 500 ms, doubling up to 30 s. The stream's
// "endpoint" event names where messages are posted (resolved against the stream's
// URL; it must be on the same origin). A POST answered 202 gets its response on
// the stream, matched by id; a 2xx JSON body is the response itself. Requests still
// waiting when the stream ends fail at once. With no endpoint within 2 s of
// opening, messages go to "{url}/message" and the body is the answer. Each request
// is bounded by the tool time-out; a body or event past the peer's message bound is
// not kept, and the request it answers fails with "MCP message from '{server}'
// exceeds {N} bytes". Closing or releasing the transport stops the listener. Any
// task may call it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "mcp/transport/http_base.hpp"

namespace uruz {

class HttpSseTransport final : public HttpMcpTransport {
 public:
  static boost::asio::awaitable<std::shared_ptr<HttpSseTransport>> connect_with_timeout(
      std::string url, std::map<std::string, std::string> headers, uint64_t timeout_secs, McpPeer peer = {});

  boost::asio::awaitable<JsonRpcResponse> request(JsonRpcRequest request) override;
  boost::asio::awaitable<void> notify(JsonRpcNotification notification) override;
  boost::asio::awaitable<void> close() override;

  struct State;

 private:
  explicit HttpSseTransport(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace uruz
