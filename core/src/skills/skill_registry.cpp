#include "skills/skill_registry.hpp"

#include <algorithm>
#include <system_error>

#include "error.hpp"
#include "log.hpp"

namespace uruz {

namespace fs = std::filesystem;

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
  return copy;
}

namespace {

void visit(const fs::path& dir, std::vector<fs::path>& out) {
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
    if (fs::is_directory(entry, ec)) {
      fs::path marker = entry / "SKILL.md";
      if (fs::is_regular_file(marker, ec)) out.push_back(marker);
      visit(entry, out);
    } else if (entry.has_extension() && entry.extension() == ".md") {
      out.push_back(entry);
    }
  }
}

}  // namespace

std::vector<fs::path> SkillRegistry::collect_skill_candidates(const fs::path& dir) {
  std::vector<fs::path> out;
  visit(dir, out);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

size_t SkillRegistry::load_from_dir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw Error(fmt::format("Path is not a directory: {}", dir.string()));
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
    register_unchecked(std::make_shared<const Skill>(std::move(skill)));
    ++count;
  }
  return count;
}

std::string SkillRegistry::to_system_prompt() const {
  auto guard = read_or_recover(skills_);
  std::string items;
  for (const auto& [name, skill] : *guard) {
    if (skill->kind == SkillKind::Persona) continue;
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
