// Named agent types: an agent definition (description, role prompt, permission
// policy, step limit, optional model), the registry a session keeps them in (the
// five built-in types plus those read from agent directories), and the reader of
// agent directories (Markdown with YAML front matter, or YAML). Definitions are
// plain values; the registry is shared and may be used from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "permissions/policy.hpp"
#include "sync/rw_lock.hpp"

namespace uruz {

enum class AgentMode { Primary, Subagent };

// The model choice of a definition.
struct AgentModelConfig {
  std::string model;
  std::optional<std::string> provider;
};

struct AgentDefinition {
  std::string name;
  std::string description;
  AgentMode mode = AgentMode::Subagent;
  bool native = false;
  bool hidden = false;
  PermissionPolicy permissions;
  std::optional<AgentModelConfig> model;
  std::optional<std::string> prompt;
  std::optional<uint64_t> max_steps;
  bool can_spawn_subagents = false;

  static AgentDefinition make(std::string name, std::string description);
};

class AgentRegistry {
 public:
  // Holds the built-in definitions explore, general, plan, title and summary.
  AgentRegistry();

  // Stores the definition under its name, replacing one of that name.
  void register_agent(AgentDefinition definition);
  // A copy of the definition registered under exactly `name`.
  std::optional<AgentDefinition> get(const std::string& name) const;
  // Every registered name, sorted.
  std::vector<std::string> names() const;

 private:
  RwLock<std::map<std::string, AgentDefinition>> agents_;
};

// The definitions of the agent files directly in `dir`, in listing order. Never
// fails: an unreadable directory or file, or a malformed one, is logged and passed over.
std::vector<AgentDefinition> load_agents_from_dir(const std::filesystem::path& dir);

}  // namespace uruz
