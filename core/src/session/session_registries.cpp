// The session's registries: the names of its tools, adding a slash command, and
// registering the agent definitions of a directory.
#include "commands/command_registry.hpp"
#include "log.hpp"
#include "session/agent_session.hpp"
#include "subagent/agent_definition.hpp"
#include "tools/executor.hpp"

namespace uruz {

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
    log::info("Dynamically registered agent session_id={} agent={} dir={}", parts_.session_id, definition.name, dir);
    parts_.agent_registry->register_agent(std::move(definition));
  }
  return count;
}

}  // namespace uruz
