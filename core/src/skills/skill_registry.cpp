#include "skills/skill_registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>
#include <system_error>

#include "error.hpp"
#include "log.hpp"
#include "skills/builtin/builtin_skills.hpp"

namespace uruz {

namespace fs = std::filesystem;

std::string_view validation_error_kind_name(ValidationErrorKind kind) {
  switch (kind) {
    case ValidationErrorKind::InvalidName: return "InvalidName";
    case ValidationErrorKind::ContentTooLarge: return "ContentTooLarge";
    case ValidationErrorKind::DangerousTools: return "DangerousTools";
    case ValidationErrorKind::ReservedName: return "ReservedName";
    case ValidationErrorKind::PromptInjection: return "PromptInjection";
  }
  return "InvalidName";
}

SkillValidationError::SkillValidationError(ValidationErrorKind kind, std::string message)
    : std::runtime_error(fmt::format("{}: {}", validation_error_kind_name(kind), message)),
      kind(kind),
      message(std::move(message)) {}

std::shared_ptr<SkillRegistry> SkillRegistry::with_builtins() {
  auto registry = std::make_shared<SkillRegistry>();
  for (auto& skill : builtin_skills()) registry->register_unchecked(std::move(skill));
  return registry;
}

void SkillRegistry::register_skill(SkillPtr skill) {
  {
    auto validator = read_or_recover(validator_);
    if (*validator) (*validator)->validate(*skill);
  }
  register_unchecked(std::move(skill));
}

void SkillRegistry::set_validator(std::shared_ptr<const SkillValidator> validator) {
  *write_or_recover(validator_) = std::move(validator);
}

void SkillRegistry::set_scorer(std::shared_ptr<const SkillScorer> scorer) {
  *write_or_recover(scorer_) = std::move(scorer);
}

void SkillRegistry::register_unchecked(SkillPtr skill) {
  std::string name = skill->name;
  write_or_recover(skills_)->insert_or_assign(std::move(name), std::move(skill));
}

std::optional<SkillPtr> SkillRegistry::get(const std::string& name) const {
  auto guard = read_or_recover(skills_);
  auto it = guard->find(name);
  if (it == guard->end()) return std::nullopt;
  return it->second;
}

std::vector<SkillPtr> SkillRegistry::all() const {
  auto guard = read_or_recover(skills_);
  std::vector<SkillPtr> out;
  for (const auto& [name, skill] : *guard) out.push_back(skill);
  return out;
}

std::vector<SkillPtr> SkillRegistry::by_kind(SkillKind kind) const {
  auto guard = read_or_recover(skills_);
  std::vector<SkillPtr> out;
  for (const auto& [name, skill] : *guard)
    if (skill->kind == kind) out.push_back(skill);
  return out;
}

std::shared_ptr<SkillRegistry> SkillRegistry::fork() const {
  auto copy = std::make_shared<SkillRegistry>();
  *write_or_recover(copy->skills_) = *read_or_recover(skills_);
  *write_or_recover(copy->validator_) = *read_or_recover(validator_);
  *write_or_recover(copy->scorer_) = *read_or_recover(scorer_);
  return copy;
}

namespace {

using DirectoryId = std::pair<dev_t, ino_t>;

// The directory's device and inode, links followed; nothing when it cannot be read.
std::optional<DirectoryId> directory_id(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return DirectoryId{st.st_dev, st.st_ino};
}

void visit(const fs::path& dir, std::set<DirectoryId>& seen, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw Error(ec.message()).context(fmt::format("Failed to read directory: {}", dir.string()));
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw Error(ec.message());
    entries.push_back(it->path());
  }
  if (ec) throw Error(ec.message());
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    if (auto id = directory_id(entry)) {
      fs::path marker = entry / "SKILL.md";
      if (fs::is_regular_file(marker, ec)) out.push_back(marker);
      // A link back to a directory already walked would repeat it without end.
      if (seen.insert(*id).second) visit(entry, seen, out);
    } else if (entry.has_extension() && entry.extension() == ".md") {
      out.push_back(entry);
    }
  }
}

}  // namespace

std::vector<fs::path> SkillRegistry::collect_skill_candidates(const fs::path& dir) {
  std::vector<fs::path> out;
  std::set<DirectoryId> seen;
  if (auto id = directory_id(dir)) seen.insert(*id);
  visit(dir, seen, out);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

size_t SkillRegistry::load_from_dir(const fs::path& dir) {
  std::error_code ec;
  auto status = fs::status(dir, ec);
  if (ec || !fs::exists(status)) return 0;
  if (!fs::is_directory(status)) throw Error(fmt::format("Path is not a directory: {}", dir.string()));
  size_t count = 0;
  for (const auto& path : collect_skill_candidates(dir)) {
    Skill skill;
    try {
      skill = Skill::from_file(path);
    } catch (const std::exception& error) {
      log::debug("Skipped {}: {}", path.string(), error.what());
      continue;
    }
    if (get(skill.name))
      log::warn(
          "Duplicate skill name encountered during directory load — overriding previous definition skill={} path={}",
          skill.name, path.string());
    try {
      register_skill(std::make_shared<const Skill>(std::move(skill)));
    } catch (const SkillValidationError& error) {
      log::warn("Skill validation failed for {}: {}", path.string(), error.what());
      continue;
    }
    ++count;
  }
  return count;
}

std::string SkillRegistry::to_system_prompt() const {
  auto guard = read_or_recover(skills_);
  auto scorer = read_or_recover(scorer_);
  std::string items;
  for (const auto& [name, skill] : *guard) {
    if (skill->kind == SkillKind::Persona) continue;
    if (*scorer && (*scorer)->should_disable(skill->name)) continue;
    items += fmt::format("- **{}**: {}\n", skill->name, skill->description);
  }
  if (items.empty()) return {};
  return "# Available Skills\n\nThe following skills are available. Their full instructions will be provided when "
         "relevant.\n\n\n" +
         items;
}

bool SkillRegistry::is_tool_allowed(const std::string& tool) const {
  bool restricted = false;
  for (const auto& skill : by_kind(SkillKind::Instruction)) {
    if (!skill->allowed_tools) continue;
    restricted = true;
    if (skill->is_tool_allowed(tool)) return true;
  }
  return !restricted;
}

}  // namespace uruz
