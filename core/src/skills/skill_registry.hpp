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
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "skills/skill.hpp"
#include "skills/tool_allow_list.hpp"
#include "sync/rw_lock.hpp"

namespace uruz {

enum class ValidationErrorKind { InvalidName, ContentTooLarge, DangerousTools, ReservedName, PromptInjection };

// "InvalidName", "ContentTooLarge", ...
std::string_view validation_error_kind_name(ValidationErrorKind kind);

// A validator's refusal of a skill; what() is "{kind}: {message}".
class SkillValidationError : public std::runtime_error {
 public:
  SkillValidationError(ValidationErrorKind kind, std::string message);
  ValidationErrorKind kind;
  std::string message;
};

// Decides whether a skill may be registered; throws SkillValidationError to refuse.
// Called from any thread.
class SkillValidator {
 public:
  virtual ~SkillValidator() = default;
  virtual void validate(const Skill& skill) const = 0;
};

// Tells the registry which skills to leave out of the system-prompt listing.
// Called from any thread.
class SkillScorer {
 public:
  virtual ~SkillScorer() = default;
  virtual bool should_disable(const std::string& name) const = 0;
};

class SkillRegistry final : public ToolAllowList {
 public:
  SkillRegistry() = default;

  // A registry holding the nine built-in skills.
  static std::shared_ptr<SkillRegistry> with_builtins();

  // Asks the validator, when one is set (its SkillValidationError leaves the
  // registry unchanged), then registers the skill.
  void register_skill(SkillPtr skill);
  // Inserts the skill under its name, replacing one of that name.
  void register_unchecked(SkillPtr skill);
  void set_validator(std::shared_ptr<const SkillValidator> validator);
  void set_scorer(std::shared_ptr<const SkillScorer> scorer);
  std::optional<SkillPtr> get(const std::string& name) const;
  std::vector<SkillPtr> all() const;
  std::vector<SkillPtr> by_kind(SkillKind kind) const;
  // A new registry holding a copy of the map (the skills themselves shared) and the
  // same validator and scorer.
  std::shared_ptr<SkillRegistry> fork() const;

  // Registers every skill file below `dir` (".md" files, each sub-directory's
  // "SKILL.md"), in path order; the number registered (0 for a path that cannot be
  // examined). Files are opened beneath `dir`'s descriptor: a link is followed while
  // it stays inside the tree, and a directory is entered once however many links
  // lead to it. A file that is no skill or that the validator refuses is logged and
  // skipped. Throws Error "Path is not a directory: {}" or "Failed to read
  // directory: {}" (the latter for any directory of the tree).
  size_t load_from_dir(const std::filesystem::path& dir);
  // Every ".md" file below `dir`, each once, in path order, found as load_from_dir
  // finds them. Throws Error.
  static std::vector<std::filesystem::path> collect_skill_candidates(const std::filesystem::path& dir);

  // The "# Available Skills" listing of the non-persona skills the scorer does not
  // disable, or "" when none.
  std::string to_system_prompt() const;

  // True when no instruction skill declares allowed tools; otherwise when one of
  // the instruction skills allows `tool` (one without a list allows every tool).
  bool is_tool_allowed(const std::string& tool) const override;

 private:
  RwLock<std::map<std::string, SkillPtr>> skills_;
  RwLock<std::shared_ptr<const SkillValidator>> validator_;
  RwLock<std::shared_ptr<const SkillScorer>> scorer_;
};

using SkillRegistryPtr = std::shared_ptr<SkillRegistry>;

}  // namespace uruz
