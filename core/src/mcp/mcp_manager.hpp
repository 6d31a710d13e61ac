// The MCP servers an agent (or a session) knows: their configurations by name, the
// live clients by name and the text of each server's last failed connection, each
// table behind its own asynchronous reader-writer lock. Shared by the agent and its
// sessions; every operation may run from any task at once.
//
// Connecting goes through a connector: the function that opens a transport, does
// the handshake and lists the tools. The manager is usable without one (it keeps
// configurations and reports status); `connect` then fails with a plain text saying
// that no MCP transport is available.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mcp/mcp_client.hpp"
#include "mcp/server_config.hpp"
#include "runtime/async_lock.hpp"

namespace uruz {

// What a host sees of one registered server.
struct McpServerStatus {
  std::string name;
  bool connected = false;
  bool enabled = true;
  uint64_t tool_count = 0;
  std::optional<std::string> error;
};

// {"connected", "tool_count", "error"}: the keys the host is given.
void to_json(OrderedJson& out, const McpServerStatus& status);

using McpConnector = std::function<boost::asio::awaitable<McpClientPtr>(McpServerConfig config)>;

class McpManager {
 public:
  // No servers, no clients; `connector` may be empty.
  explicit McpManager(McpConnector connector = {});

  // Stores the configuration under its name, replacing one of that name; connects nothing.
  boost::asio::awaitable<void> register_server(McpServerConfig config);

  // Connects the registered server `name` and keeps its client. Throws Error "MCP
  // server not found: {}" or "MCP server is disabled: {}", or the connector's error.
  // A failure's text is kept as the server's last error; a success clears it.
  boost::asio::awaitable<void> connect(std::string name);

  // A copy of every registered configuration, in name order.
  boost::asio::awaitable<std::vector<McpServerConfig>> all_configs() const;

  // (server name, tool) for every connected client, from the lists cached at connection.
  boost::asio::awaitable<std::vector<std::pair<std::string, McpTool>>> get_all_tools() const;

  // One status per registered configuration, read under the three read locks
  // (configurations, clients, errors) held together; asks no server.
  boost::asio::awaitable<std::map<std::string, McpServerStatus>> get_status() const;

 private:
  McpConnector connector_;
  mutable runtime::AsyncRwLock configs_lock_;
  std::map<std::string, McpServerConfig> configs_;
  mutable runtime::AsyncRwLock clients_lock_;
  std::map<std::string, McpClientPtr> clients_;
  mutable runtime::AsyncRwLock errors_lock_;
  std::map<std::string, std::string> errors_;
};

using McpManagerPtr = std::shared_ptr<McpManager>;

}  // namespace uruz
