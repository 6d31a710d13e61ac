// What a sub-agent runs: its configuration (`SubAgentConfig`), and the slot
// (`AgentSlot`) that is spawned alone or bound into a team under a role. Plain
// values, copied whole when shared; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_teams/team_task_board.hpp"
#include "json/json.hpp"
#include "lane/session_queue_config.hpp"

namespace uruz {

// ".", the workspace a configuration starts with.
std::string default_workspace();

// The fields a sub-agent runs with, shared by its configuration and its slot.
struct SubAgentFields {
  std::string agent_type;  // the agent definition the sub-agent runs as
  std::string description;
  std::string prompt;
  // Tool calls run without asking, except those a deny rule matches.
  bool permissive = false;
  std::vector<std::string> permissive_deny;  // further deny rules, when permissive
  std::optional<uint64_t> max_steps;         // the run's limit of tool rounds
  std::optional<uint64_t> timeout_ms;        // recorded and reported only
  std::optional<std::string> parent_id;
  Json metadata;  // the caller's own data, carried along
  std::string workspace = default_workspace();
  std::vector<std::string> agent_dirs;
  std::vector<std::string> skill_dirs;
  std::optional<SessionQueueConfig> lane_config;
};

// The builders of `Self`: each takes the value by move and gives it back changed.
template <class Self>
struct SubAgentBuilders {
  Self with_agent_dirs(std::vector<std::string> dirs) && {
    self().agent_dirs = std::move(dirs);
    return std::move(self());
  }
  Self with_skill_dirs(std::vector<std::string> dirs) && {
    self().skill_dirs = std::move(dirs);
    return std::move(self());
  }
  Self with_permissive_deny(std::vector<std::string> rules) && {
    self().permissive_deny = std::move(rules);
    return std::move(self());
  }
  Self with_lane_config(SessionQueueConfig config) && {
    self().lane_config = std::move(config);
    return std::move(self());
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

struct SubAgentConfig : SubAgentFields, SubAgentBuilders<SubAgentConfig> {
  // `agent_type` and `prompt`; everything else as above.
  static SubAgentConfig make(std::string agent_type, std::string prompt);
};

// A configuration with an optional team role: unset means a worker in a team, and
// the role is dropped when the slot is spawned alone.
struct AgentSlot : SubAgentFields, SubAgentBuilders<AgentSlot> {
  std::optional<TeamRole> role;

  static AgentSlot make(std::string agent_type, std::string prompt);
  // The slot's fields without the role.
  SubAgentConfig to_config() const;
};

// Keys as the field names, sorted; unset "max_steps" and "timeout_ms" are null,
// unset "parent_id" and "lane_config" are left out. Throws Error when a lane
// configuration's storage path is not UTF-8.
void to_json(Json& out, const SubAgentConfig& config);

}  // namespace uruz
