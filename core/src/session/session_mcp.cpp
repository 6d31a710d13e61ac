// The session's MCP servers: their status on the session's manager, and adding or
// removing a server while the session lives, with its tools.
#include <fmt/format.h>

#include "error.hpp"
#include "log.hpp"
#include "mcp/tools.hpp"
#include "session/agent_session.hpp"
#include "tools/executor.hpp"

namespace uruz {

asio::awaitable<std::map<std::string, McpServerStatus>> AgentSession::mcp_status() {
  co_return co_await parts_.mcp_manager->get_status();
}

// Registers the configuration, connects, then turns the server's tools into executor tools.
// Returns how many tools the server listed. The session must outlive the call, since the coroutine
// uses parts_ after each wait.
asio::awaitable<size_t> AgentSession::add_mcp_server(McpServerConfig config) {
  std::string name = config.name;
  const McpManagerPtr& manager = parts_.mcp_manager;
  co_await manager->register_server(std::move(config));
  std::optional<std::string> failure;
  try {
    co_await manager->connect(name);
  } catch (const std::exception& error) {
    failure = Error::from(error).message();
  }
  if (failure) throw CodeError::tool(name, fmt::format("Failed to connect MCP server: {}", *failure));
  auto tools = co_await manager->get_server_tools(name);
  // Taken now because the list is moved into create_mcp_tools() below.
  const size_t count = tools.size();
  for (auto& tool : create_mcp_tools(name, std::move(tools), manager))
    parts_.tool_executor->register_dynamic_tool(std::move(tool));
  log::info("MCP server added to live session session_id={} server={} tools={}", parts_.session_id, name, count);
  co_return count;
}

// Works in the reverse order of add_mcp_server(): tools first, then the connection. A later
// prompt's loop, built from the registry, no longer offers them even when disconnecting fails.
asio::awaitable<void> AgentSession::remove_mcp_server(std::string name) {
  parts_.tool_executor->unregister_tools_by_prefix(fmt::format("mcp__{}__", name));
  std::optional<std::string> failure;
  try {
    co_await parts_.mcp_manager->disconnect(name);
  } catch (const std::exception& error) {
    failure = Error::from(error).message();
  }
  // The executor's tools are already gone here, so this error reports only the connection's state.
  if (failure) throw CodeError::tool(name, fmt::format("Failed to disconnect MCP server: {}", *failure));
  log::info("MCP server removed from live session session_id={} server={}", parts_.session_id, name);
}

}  // namespace uruz
