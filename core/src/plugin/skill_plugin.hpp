// A plugin that only contributes skills, given as the full texts of skill files.
// It registers no tools; every text is parsed afresh each time its skills are asked
// for, and a text that is no skill is left out without a word. Immutable once made,
// so any thread may use it.
#pragma once

#include <string>
#include <vector>

#include "plugin/plugin.hpp"

namespace uruz {

class SkillPlugin final : public Plugin {
 public:
  SkillPlugin(std::string name, std::string version, std::vector<std::string> skills);

  std::string name() const override { return name_; }
  std::string version() const override { return version_; }
  std::vector<std::string> tool_names() const override { return {}; }
  // Takes nothing from the session; never fails.
  void load(const std::shared_ptr<ToolRegistry>& tools, const PluginContext& context) override;
  // The texts that parse, in order, as new skill objects.
  std::vector<std::shared_ptr<const Skill>> skills() const override;

 private:
  std::string name_;
  std::string version_;
  std::vector<std::string> skills_;
};

}  // namespace uruz
