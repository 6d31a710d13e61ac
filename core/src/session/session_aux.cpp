// The session's auxiliary calls: direct tool calls (outside the run's guard
// rails), hooks, MCP status and live MCP servers, tool names, history, slash commands and agent
// directories.
#include "commands/command_registry.hpp"
#include "error.hpp"
#include "log.hpp"
#include "mcp/tools.hpp"
#include "session/agent_session.hpp"
#include "subagent/agent_definition.hpp"
#include "tools/executor.hpp"

namespace uruz {

// Splits on '\n' and drops empty lines. "a\r\n\nb" gives "a" and "b": the first line has length 2
// and loses its '\r', the second has length 0 and is skipped, and the third runs to the end of the
// text.
std::vector<std::string> non_empty_lines(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    size_t stop = end == std::string::npos ? output.size() : end;
    size_t len = stop - start;
    // The '\r' goes only when a '\n' follows it, so a last line without a newline keeps it. The
    // len > 0 test keeps output[stop - 1] inside this line, and inside the string when stop is 0.
    if (end != std::string::npos && len > 0 && output[stop - 1] == '\r') --len;
    if (len > 0) lines.push_back(output.substr(start, len));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Shared path of tool(), read_file(), glob() and grep(). An exception from the executor becomes an
// internal CodeError, while a result with a nonzero exit_code is returned like any other.
asio::awaitable<ToolResult> AgentSession::run_direct(std::string name, Json args) {
  try {
    co_return co_await parts_.tool_executor->execute(std::move(name), std::move(args));
  } catch (const std::exception& error) {
    throw CodeError::internal(Error::from(error));
  }
}

asio::awaitable<ToolCallResult> AgentSession::tool(std::string name, Json args) {
  // The name is passed as a copy because the result below still needs it. Of the direct calls
  // here, this one hands exit_code on to the caller; the others return output alone.
  ToolResult result = co_await run_direct(name, std::move(args));
  co_return ToolCallResult{std::move(name), std::move(result.output), result.exit_code};
}

asio::awaitable<std::string> AgentSession::read_file(std::string path) {
  Json args = Json::object();
  args["file_path"] = std::move(path);
  ToolResult result = co_await run_direct("read", std::move(args));
  co_return std::move(result.output);
}

asio::awaitable<std::string> AgentSession::bash(std::string command) {
  try {
    Json args = Json::object();
    args["command"] = std::move(command);
    // Goes to the executor itself rather than through run_direct() because the command has to run
    // with the session's tool_context. The handler below therefore repeats the same error mapping.
    ToolResult result =
        co_await parts_.tool_executor->execute_with_context("bash", std::move(args), parts_.tool_context);
    co_return std::move(result.output);
  } catch (const std::exception& error) {
    throw CodeError::internal(Error::from(error));
  }
}

asio::awaitable<std::vector<std::string>> AgentSession::glob(std::string pattern) {
  Json args = Json::object();
  args["pattern"] = std::move(pattern);
  ToolResult result = co_await run_direct("glob", std::move(args));
  // The tool reports its matches as text, one per line, so empty output becomes an empty vector.
  co_return non_empty_lines(result.output);
}

asio::awaitable<std::string> AgentSession::grep(std::string pattern) {
  Json args = Json::object();
  args["pattern"] = std::move(pattern);
  ToolResult result = co_await run_direct("grep", std::move(args));
  co_return std::move(result.output);
}

asio::awaitable<std::map<std::string, McpServerStatus>> AgentSession::mcp_status() {
  co_return co_await parts_.mcp_manager->get_status();
}

asio::awaitable<size_t> AgentSession::add_mcp_server(McpServerConfig config) {
  // Copied before config is moved away; connecting, tool lookup, errors and the log all need the
  // name.
  std::string name = config.name;
  const McpManagerPtr& manager = parts_.mcp_manager;
  co_await manager->register_server(std::move(config));
  std::optional<std::string> failure;
  try {
    co_await manager->connect(name);
  } catch (const std::exception& error) {
    failure = Error::from(error).message();
  }
  // Thrown before any tool is fetched or registered, so a failed connection adds nothing to the
  // executor.
  if (failure) throw CodeError::tool(name, fmt::format("Failed to connect MCP server: {}", *failure));
  auto tools = co_await manager->get_server_tools(name);
  const size_t count = tools.size();
  for (auto& tool : create_mcp_tools(name, std::move(tools), manager))
    parts_.tool_executor->register_dynamic_tool(std::move(tool));
  log::info("MCP server added to live session session_id={} server={} tools={}", parts_.session_id, name, count);
  co_return count;
}

asio::awaitable<void> AgentSession::remove_mcp_server(std::string name) {
  // The tools go first, so none stays registered while its server is disconnecting. For a server
  // "git" this removes every tool whose name starts with "mcp__git__". If the disconnect then
  // fails, the tools stay removed and the caller gets a tool error.
  parts_.tool_executor->unregister_tools_by_prefix(fmt::format("mcp__{}__", name));
  std::optional<std::string> failure;
  try {
    co_await parts_.mcp_manager->disconnect(name);
  } catch (const std::exception& error) {
    failure = Error::from(error).message();
  }
  if (failure) throw CodeError::tool(name, fmt::format("Failed to disconnect MCP server: {}", *failure));
  log::info("MCP server removed from live session session_id={} server={}", parts_.session_id, name);
}

void AgentSession::register_hook(Hook hook) { parts_.hook_engine->register_hook(std::move(hook)); }

std::optional<Hook> AgentSession::unregister_hook(const std::string& id) { return parts_.hook_engine->unregister(id); }

void AgentSession::register_hook_handler(const std::string& id, HookHandlerPtr handler) {
  parts_.hook_engine->register_handler(id, std::move(handler));
}

void AgentSession::unregister_hook_handler(const std::string& id) { parts_.hook_engine->unregister_handler(id); }

size_t AgentSession::hook_count() const { return parts_.hook_engine->hook_count(); }

// Reads the executor's registry at the time of the call, so tools registered or removed during the
// session show up here, unlike in SessionCommands::tool_names().
std::vector<std::string> AgentSession::tool_names() const {
  std::vector<std::string> names;
  for (const auto& definition : parts_.tool_executor->registry()->definitions()) names.push_back(definition.name);
  return names;
}

void AgentSession::register_command(std::shared_ptr<SlashCommand> command) {
  parts_.command_registry->register_command(std::move(command));
}

size_t AgentSession::register_agent_dir(const std::string& dir) {
  auto definitions = load_agents_from_dir(dir);
  size_t count = definitions.size();
  for (auto& definition : definitions) {
    // Logged before the move below, which may leave definition.name empty.
    log::info("Dynamically registered agent session_id={} agent={} dir={}", parts_.session_id, definition.name, dir);
    parts_.agent_registry->register_agent(std::move(definition));
  }
  return count;
}

}  // namespace uruz
