// The MCP servers an agent (or a session) knows: their configurations by name, the
// live clients by name and the text of each server's last failed connection, each
// table behind its own asynchronous reader-writer lock. Shared by the agent, its
// sessions and the MCP tools; every operation may run from any task at once, and no
// lock is held across a connection, a request or a close.
//
// Connecting a server gets its OAuth token when it has OAuth settings (the
// configured access token, else one from the client-credentials exchange), opens
// its transport (a stdio server is started; the HTTP kinds send the token as the
// bearer), does the MCP handshake and lists its tools; only then does its client
// enter the table. The secrets of each registered configuration and the token of
// its latest connection stay held, so a failure's text has them masked.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "held_secrets.hpp"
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

// The secrets of a server's configuration: the OAuth client secret and access
// token, and the values of its credential headers and environment variables.
SecretHold server_config_secrets(const McpServerConfig& config);

// The text of a tool result: each text item (or a resource's text) on a line of its
// own, "[Image: {mime}]" for an image, "[Resource: {uri}]" for a resource without
// text; trailing white space removed. `is_error` plays no part.
std::string tool_result_to_string(const CallToolResult& result);

class McpManager {
 public:
  McpManager() = default;
  McpManager(const McpManager&) = delete;
  McpManager& operator=(const McpManager&) = delete;

  // Stores the configuration under its name, replacing one of that name; connects
  // nothing and leaves the name's client and last error as they are.
  boost::asio::awaitable<void> register_server(McpServerConfig config);

  // Connects the registered server `name` and keeps its client in place of an
  // earlier one (which is closed once the calls still using it let go). Throws Error
  // "MCP server not found: {}", "Invalid MCP server name '{}': ...", "MCP server is
  // disabled: {}", or the failure of the token exchange, the transport, the
  // handshake or the listing.
  // A failure's outermost message is kept as the server's last error (the old
  // client stays); a success clears it.
  boost::asio::awaitable<void> connect(std::string name);

  // Takes the client of `name` out of the table and closes it; a name without a
  // client succeeds. The configuration and the last error stay.
  boost::asio::awaitable<void> disconnect(std::string name);

  // A copy of every registered configuration, in name order.
  boost::asio::awaitable<std::vector<McpServerConfig>> all_configs() const;

  // (server name, tool) for every connected client, from the lists cached at
  // connection, each server's tools in listing order.
  boost::asio::awaitable<std::vector<std::pair<std::string, McpTool>>> get_all_tools() const;

  // The cached tools of `name`'s client; empty without one.
  boost::asio::awaitable<std::vector<McpTool>> get_server_tools(std::string name) const;

  // One status per registered configuration, read under the three read locks
  // (configurations, clients, errors) held together; asks no server.
  boost::asio::awaitable<std::map<std::string, McpServerStatus>> get_status() const;

  // Calls the tool of a full name "mcp__{server}__{tool}" on the server's client.
  // Throws the errors of `parse_tool_name`, "MCP server not connected: {}" or the
  // client's. The only time limit is the transport's.
  boost::asio::awaitable<CallToolResult> call_tool(std::string full_name, std::optional<Json> arguments);

  // (server, tool) of "mcp__{server}__{tool}", split at the first "__" after the
  // prefix; either part may be empty. Throws Error "Invalid MCP tool name: {}" without
  // the prefix, "Invalid MCP tool name format: {}" without a separator.
  static std::pair<std::string, std::string> parse_tool_name(const std::string& full_name);

 private:
  // A client in the table: the handle every user copies and, once a later connect
  // replaced it, the flag that makes the last release of the handle close it.
  struct Entry {
    McpClientPtr client;
    std::shared_ptr<std::atomic<bool>> close_on_release;
  };
  // What the manager holds of a server's secrets (held_secrets.hpp): those of its
  // configuration, and the token its latest connection got.
  struct Secrets {
    SecretHold config;
    SecretHold token;
  };
  boost::asio::awaitable<void> do_connect(std::string name);

  mutable runtime::AsyncRwLock configs_lock_;
  std::map<std::string, McpServerConfig> configs_;
  mutable runtime::AsyncRwLock clients_lock_;
  std::map<std::string, Entry> clients_;
  mutable runtime::AsyncRwLock errors_lock_;
  std::map<std::string, std::string> errors_;
  std::mutex secrets_mutex_;
  std::map<std::string, Secrets> secrets_;
};

using McpManagerPtr = std::shared_ptr<McpManager>;

}  // namespace uruz
