// The skill-only plugin, alone and as session construction loads it.
#include <gtest/gtest.h>

#include "log.hpp"
#include "plugin/skill_plugin.hpp"
#include "session/session_fixture.hpp"
#include "skills/skill_registry.hpp"

namespace uruz {
namespace {

// Builds a text that Skill::parse accepts: text("a", "First") gives front matter with that name
// and description, then the body "Do a.". Both values go in unquoted, so they must be plain YAML
// scalars.
std::string text(const std::string& name, const std::string& description) {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\nDo " + name + ".";
}

TEST(SkillPlugin, DropsTextsThatAreNoSkillsAndParsesAnewEachTime) {
  // Two of the four texts survive. The second has no front matter and the third fails on its kind,
  // which is matched by case; the last parses with an empty name.
  SkillPlugin plugin(
      "mine", "1.0.0",
      {text("a", "First"), "no front matter", "---\nkind: Persona\n---\nx", "---\ndescription: Nameless\n---\n"});
  EXPECT_TRUE(plugin.tool_names().empty());
  EXPECT_NO_THROW(plugin.load(nullptr, PluginContext{}));
  auto first = plugin.skills();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]->name, "a");
  EXPECT_EQ(first[1]->name, "") << "there is no file to name it after";
  auto second = plugin.skills();
  ASSERT_EQ(second.size(), 2u);
  // Both vectors are still alive here, so differing addresses prove separate objects rather than
  // reused memory.
  EXPECT_NE(first[0].get(), second[0].get());
}

class PluginSkills : public testing::SessionFixture {};

TEST_F(PluginSkills, LaterPluginsReplaceEarlierSkillsAndBuiltinsInTheSessionOnly) {
  auto first =
      std::make_shared<SkillPlugin>("first", "1.0.0",
                                    std::vector<std::string>{text("shared", "From the first"),
                                                             "---\nname: [broken\n---\n", text("code-review", "Ours")});
  auto second =
      std::make_shared<SkillPlugin>("second", "1.0.0", std::vector<std::string>{text("shared", "From the second")});
  // The capture must be in place before open, because the plugins are loaded and logged during it.
  log::LogCapture logs;
  auto session = open(SessionOptions{}.with_plugin(first).with_plugin(second));
  auto skills = std::dynamic_pointer_cast<SkillRegistry>(session->parts().config.skill_registry);
  ASSERT_TRUE(skills);
  EXPECT_EQ((*skills->get("shared"))->description, "From the second");
  EXPECT_EQ((*skills->get("code-review"))->description, "Ours");
  // 9 + 1 = 10: code-review takes over a built-in's entry, and the two skills named shared fill
  // one.
  EXPECT_EQ(skills->all().size(), 10u) << "the nine built-in skills and one new name";
  // The agent's own registry keeps the built-in text, so the session's plugins wrote to a separate
  // map.
  EXPECT_EQ((*agent()->skill_registry()->get("code-review"))->description,
            "Review code for best practices, bugs, and improvements");
  EXPECT_TRUE(logs.contains(log::Level::Info, "Loading plugin 'first' v1.0.0"));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Plugin 'second' registered skill 'shared'"));
  // The broken text goes without a word.
  size_t about_first = 0;
  // Each comparison adds 0 or 1, so this counts lines of any level that name the first plugin.
  for (const auto& line : logs.lines()) about_first += line.text.find("'first'") != std::string::npos;
  EXPECT_EQ(about_first, 3u) << "the loading line and two registered skills";
  ASSERT_TRUE(session->parts().config.prompt_slots.extra);
  EXPECT_NE(session->parts().config.prompt_slots.extra->find("- **shared**: From the second\n"), std::string::npos);
}

}  // namespace
}  // namespace uruz
