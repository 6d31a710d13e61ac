/*
 * Keeps the skill texts as plain strings and turns them into Skill objects only on request, so
 * load() has nothing to hand to the registry and separate calls of skills() share no objects.
 */
#include "plugin/skill_plugin.hpp"

#include <utility>

#include "skills/skill.hpp"

namespace uruz {

SkillPlugin::SkillPlugin(std::string name, std::string version, std::vector<std::string> skills)
    : name_(std::move(name)), version_(std::move(version)), skills_(std::move(skills)) {}

void SkillPlugin::load(const std::shared_ptr<ToolRegistry>&, const PluginContext&) {}

std::vector<std::shared_ptr<const Skill>> SkillPlugin::skills() const {
  std::vector<std::shared_ptr<const Skill>> out;
  for (const auto& text : skills_)
    if (auto skill = Skill::parse(text)) out.push_back(std::make_shared<const Skill>(std::move(*skill)));
  return out;
}

}  // namespace uruz
