#include "session/agent.hpp"

#include "error.hpp"
#include "session/agent_session.hpp"

namespace uruz {

namespace {
[[noreturn]] void not_built() { throw CodeError::internal(Error("not built yet")); }
}  // namespace

asio::awaitable<std::shared_ptr<Agent>> Agent::create(std::string) { not_built(); }
asio::awaitable<std::shared_ptr<Agent>> Agent::from_config(CodeConfig) { not_built(); }
asio::awaitable<void> Agent::refresh_mcp_tools() { not_built(); }
std::shared_ptr<AgentSession> Agent::session(std::string, std::optional<SessionOptions>) { not_built(); }
std::shared_ptr<AgentSession> Agent::session_for_agent(std::string, const AgentDefinition&,
                                                       std::optional<SessionOptions>) {
  not_built();
}
std::shared_ptr<AgentSession> Agent::resume_session(std::string, SessionOptions) { not_built(); }
McpToolList Agent::global_mcp_tools() const { not_built(); }
bool is_valid_session_id(std::string_view) { not_built(); }

}  // namespace uruz
