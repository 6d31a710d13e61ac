// A live connection to one MCP server as the rest of the engine sees it: the MCP
// handshake, the server's tools (listed, and kept from the last listing), tool
// calls, and whether its transport is connected. Shared by reference count; after
// the handshake and the first listing, any task may call it, several at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/json.hpp"
#include "mcp/protocol/records.hpp"

namespace uruz {

class McpClient {
 public:
  virtual ~McpClient() = default;
  // The handshake: "initialize", then the notification "notifications/initialized".
  virtual boost::asio::awaitable<void> initialize() = 0;
  // Asks the server for its tools (every page) and keeps them.
  virtual boost::asio::awaitable<std::vector<McpTool>> list_tools() = 0;
  // A copy of the tools of the last listing; sends nothing.
  virtual boost::asio::awaitable<std::vector<McpTool>> get_cached_tools() const = 0;
  // Calls the tool `name` (the server's own name for it). A result whose `is_error`
  // is set is a successful call here: the caller decides what it means.
  virtual boost::asio::awaitable<CallToolResult> call_tool(std::string name, std::optional<Json> arguments) = 0;
  // The transport's connected flag; sends nothing.
  virtual bool is_connected() const = 0;
  // Closes the transport.
  virtual boost::asio::awaitable<void> close() = 0;
};

using McpClientPtr = std::shared_ptr<McpClient>;

}  // namespace uruz
