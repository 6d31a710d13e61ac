/*
 * Builds the settings a sub-agent starts with and turns them into JSON. Slot and configuration
 * inherit the same base struct, so a slot becomes a configuration by one assignment of that base.
 */
#include "orchestrator/config.hpp"

#include <utility>

namespace uruz {

std::string default_workspace() { return "."; }

SubAgentConfig SubAgentConfig::make(std::string agent_type, std::string prompt) {
  SubAgentConfig config;
  config.agent_type = std::move(agent_type);
  config.prompt = std::move(prompt);
  return config;
}

AgentSlot AgentSlot::make(std::string agent_type, std::string prompt) {
  AgentSlot slot;
  slot.agent_type = std::move(agent_type);
  slot.prompt = std::move(prompt);
  return slot;
}

SubAgentConfig AgentSlot::to_config() const {
  SubAgentConfig config;
  // Assigns the base part alone: a field added to SubAgentFields is carried over with no change
  // here, while the role, declared in AgentSlot itself, stays behind.
  static_cast<SubAgentFields&>(config) = *this;
  return config;
}

namespace {

// Keeps the key present when the value is unset: 5 gives 5, an empty optional gives null.
Json optional_number(const std::optional<uint64_t>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

void to_json(Json& out, const SubAgentConfig& config) {
  out = Json::object();
  out["agent_type"] = config.agent_type;
  out["description"] = config.description;
  out["prompt"] = config.prompt;
  out["permissive"] = config.permissive;
  out["permissive_deny"] = config.permissive_deny;
  out["max_steps"] = optional_number(config.max_steps);
  out["timeout_ms"] = optional_number(config.timeout_ms);
  if (config.parent_id) out["parent_id"] = *config.parent_id;
  out["metadata"] = config.metadata;
  out["workspace"] = config.workspace;
  out["agent_dirs"] = config.agent_dirs;
  out["skill_dirs"] = config.skill_dirs;
  if (config.lane_config) {
    OrderedJson lane;
    to_json(lane, *config.lane_config);
    out["lane_config"] = to_sorted(lane);
  }
}

}  // namespace uruz
