// One connection to an MCP server, whatever carries its messages. The client sends
// every request and notification of the connection through it; several tasks may
// call it at once. A transport is connected from the moment it is built until it is
// closed or its server is gone; then requests and notifications fail at once.
// Held by reference count.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "jsonrpc/message_limit.hpp"
#include "mcp/protocol/json_rpc.hpp"
#include "runtime/channel.hpp"

namespace uruz {

// The server a transport speaks to, as its errors name it, and the bound on one
// message read from it (a line, a body, an event).
struct McpPeer {
  std::string name;  // empty: the command or URL
  size_t max_message_bytes = jsonrpc::kDefaultMaxMessageBytes;
};

class McpTransport {
 public:
  virtual ~McpTransport() = default;

  // The server's response to `request` (matched by id), as read; judging its result
  // or error is the caller's task. Fails with "Transport not connected" after
  // `close`, and with the transport's own texts when the server cannot answer.
  virtual boost::asio::awaitable<JsonRpcResponse> request(JsonRpcRequest request) = 0;

  // Hands the notification over; no answer is expected.
  virtual boost::asio::awaitable<void> notify(JsonRpcNotification notification) = 0;

  // The notifications the server sends. The first call hands out the stream;
  // every later call gets a stream that has ended already. Never waits.
  virtual runtime::Receiver<McpNotification> notifications() = 0;

  // Marks the transport closed first, then releases what it holds open.
  virtual boost::asio::awaitable<void> close() = 0;

  virtual bool is_connected() const = 0;
};

using McpTransportPtr = std::shared_ptr<McpTransport>;

}  // namespace uruz
