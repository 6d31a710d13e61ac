#include "error.hpp"
#include "session/agent_session.hpp"

namespace uruz {

namespace {
[[noreturn]] void not_built() { throw CodeError::internal(Error("not built yet")); }
}  // namespace

asio::awaitable<ToolCallResult> AgentSession::tool(std::string, Json) { not_built(); }
asio::awaitable<std::string> AgentSession::read_file(std::string) { not_built(); }
asio::awaitable<std::string> AgentSession::bash(std::string) { not_built(); }
asio::awaitable<std::vector<std::string>> AgentSession::glob(std::string) { not_built(); }
asio::awaitable<std::string> AgentSession::grep(std::string) { not_built(); }
asio::awaitable<std::map<std::string, McpServerStatus>> AgentSession::mcp_status() { not_built(); }
void AgentSession::register_hook(Hook) { not_built(); }
std::optional<Hook> AgentSession::unregister_hook(const std::string&) { not_built(); }
void AgentSession::register_hook_handler(const std::string&, HookHandlerPtr) { not_built(); }
void AgentSession::unregister_hook_handler(const std::string&) { not_built(); }
size_t AgentSession::hook_count() const { not_built(); }
std::vector<std::string> AgentSession::tool_names() const { not_built(); }
void AgentSession::register_command(std::shared_ptr<SlashCommand>) { not_built(); }
size_t AgentSession::register_agent_dir(const std::string&) { not_built(); }
asio::awaitable<ToolResult> AgentSession::run_direct(std::string, Json) { not_built(); }

}  // namespace uruz
