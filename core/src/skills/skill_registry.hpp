// The skills an agent, a session or one skill run knows, by name. Shared by
// reference count; every operation may be called from any thread (the map has its
// own lock, held only for lookups and insertions). A session gets its own registry
// as a fork of the agent's. The registry is also the allow-list the turn loop asks
// before a tool call: the instruction skills' lists decide.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skills/skill.hpp"
#include "skills/tool_allow_list.hpp"
#include "sync/rw_lock.hpp"

namespace uruz {

class SkillRegistry final : public ToolAllowList {
 public:
  SkillRegistry() = default;

  // Inserts the skill under its name, replacing one of that name.
  void register_unchecked(SkillPtr skill);
  std::optional<SkillPtr> get(const std::string& name) const;
  std::vector<SkillPtr> all() const;
  std::vector<SkillPtr> by_kind(SkillKind kind) const;
  // A new registry holding a copy of the map (the skills themselves shared).
  std::shared_ptr<SkillRegistry> fork() const;

  // Registers every skill file below `dir` (".md" files, each sub-directory's
  // "SKILL.md"), in path order; the number registered. Throws Error "Path is not a
  // directory: {}" (also for a missing path) or "Failed to read directory: {}".
  size_t load_from_dir(const std::filesystem::path& dir);
  // Every ".md" file below `dir`, each once, in path order. Throws Error.
  static std::vector<std::filesystem::path> collect_skill_candidates(const std::filesystem::path& dir);

  // The "# Available Skills" listing of the non-persona skills, or "" when none.
  std::string to_system_prompt() const;

  // True when no instruction skill declares allowed tools or one of those that do
  // allows `tool`.
  bool is_tool_allowed(const std::string& tool) const override;

 private:
  RwLock<std::map<std::string, SkillPtr>> skills_;
};

using SkillRegistryPtr = std::shared_ptr<SkillRegistry>;

}  // namespace uruz
