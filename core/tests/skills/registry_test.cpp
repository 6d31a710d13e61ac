// The built-in skills, the registry's listing, directory loads and its validator
// and scorer slots.
#include <fstream>

#include <gtest/gtest.h>

#include "log.hpp"
#include "skills/builtin/builtin_skills.hpp"
#include "skills/skill_registry.hpp"
#include "tools/temp_dir.hpp"

namespace uruz {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string skill_text(const std::string& name, const std::string& extra = "") {
  return "---\nname: " + name + "\ndescription: about " + name + "\n" + extra + "---\nbody of " + name + "\n";
}

SkillPtr make_skill(const std::string& name, SkillKind kind = SkillKind::Instruction) {
  auto skill = std::make_shared<Skill>();
  skill->name = name;
  skill->description = "about " + name;
  skill->kind = kind;
  return skill;
}

TEST(BuiltinSkills, NineInOrderWithTheirFrontMatterAndNewObjectsPerCall) {
  struct Row {
    const char* name;
    std::optional<std::string> allowed;
    std::vector<std::string> tags;
  };
  const std::vector<Row> rows = {
      {"agentic-search", "agentic_search(*), grep(*), read(*)", {"search", "code", "intelligent", "retrieval"}},
      {"agentic-parse", "agentic_parse(*), read(*)", {"parse", "document", "pdf", "extraction", "llm"}},
      {"code-search", "read(*), grep(*), glob(*)", {"search", "code"}},
      {"code-review", "read(*), grep(*), glob(*)", {"review", "quality"}},
      {"explain-code", "read(*), grep(*), glob(*)", {"explain", "documentation"}},
      {"find-bugs", "read(*), grep(*), glob(*)", {"bugs", "security", "quality"}},
      {"builtin-tools", std::nullopt, {"tools", "documentation"}},
      {"delegate-task", "task(*), parallel_task(*), run_team(*)", {"delegation", "subagents"}},
      {"find-skills", "search_skills(*), install_skill(*), load_skill(*)", {"skills", "discovery", "installation"}},
  };
  auto first = builtin_skills();
  auto second = builtin_skills();
  ASSERT_EQ(first.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const Skill& skill = *first[i];
    EXPECT_EQ(skill.name, rows[i].name);
    EXPECT_EQ(skill.allowed_tools, rows[i].allowed);
    EXPECT_EQ(skill.tags, rows[i].tags);
    EXPECT_EQ(skill.kind, SkillKind::Instruction);
    EXPECT_EQ(skill.version, std::optional<std::string>("1.0.0"));
    EXPECT_EQ(skill.content.rfind("# ", 0), 0u) << "the body opens with a title";
    EXPECT_NE(first[i].get(), second[i].get());
  }
  EXPECT_EQ(first[8]->description.find("questions like \"how do I do X\""), 49u);
  auto permissions = first[8]->parse_allowed_tools();
  ASSERT_EQ(permissions.size(), 3u);
  for (const auto& entry : permissions) EXPECT_EQ(entry.pattern, "*");
  EXPECT_TRUE(first[6]->is_tool_allowed("anything"));
  // Only tools sessions have are described.
  EXPECT_EQ(first[6]->content.find("box"), std::string::npos);
}

TEST(SkillRegistryListing, BuiltinsAreListedAfterTheExactHeader) {
  const std::string header =
      "# Available Skills\n\nThe following skills are available. Their full instructions will be provided when "
      "relevant.\n";
  ASSERT_EQ(header.size(), 112u);
  auto registry = SkillRegistry::with_builtins();
  std::string expected = header + "\n\n";
  std::map<std::string, std::string> sorted;
  for (const auto& skill : builtin_skills()) sorted[skill->name] = skill->description;
  for (const auto& [name, description] : sorted) expected += "- **" + name + "**: " + description + "\n";
  EXPECT_EQ(registry->to_system_prompt(), expected);

  SkillRegistry personas;
  personas.register_unchecked(make_skill("voice", SkillKind::Persona));
  EXPECT_EQ(personas.to_system_prompt(), "");
}

TEST(SkillRegistryFork, RegistrationsStayOnTheirSide) {
  auto source = std::make_shared<SkillRegistry>();
  source->register_unchecked(make_skill("shared"));
  auto fork = source->fork();
  fork->register_unchecked(make_skill("only-fork"));
  source->register_unchecked(make_skill("only-source"));
  EXPECT_TRUE(fork->get("shared"));
  EXPECT_FALSE(source->get("only-fork"));
  EXPECT_FALSE(fork->get("only-source"));
}

class RefuseNamed final : public SkillValidator {
 public:
  void validate(const Skill& skill) const override {
    if (skill.name == "bad") throw SkillValidationError(ValidationErrorKind::ReservedName, "name is reserved");
  }
};

class HideNamed final : public SkillScorer {
 public:
  bool should_disable(const std::string& name) const override { return name == "hidden"; }
};

TEST(SkillRegistrySlots, ValidatorRefusesAndScorerHidesAndForkCarriesBoth) {
  TempDir dir;
  write(dir / "bad.md", skill_text("bad"));
  write(dir / "good.md", skill_text("good"));
  write(dir / "hidden.md", skill_text("hidden"));
  SkillRegistry registry;
  registry.set_validator(std::make_shared<RefuseNamed>());
  registry.set_scorer(std::make_shared<HideNamed>());
  log::LogCapture logs;
  EXPECT_EQ(registry.load_from_dir(dir.path()), 2u);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Skill validation failed for " + (dir / "bad.md").string() +
                                                  ": ReservedName: name is reserved"));
  EXPECT_FALSE(registry.get("bad"));
  EXPECT_EQ(registry.to_system_prompt().find("hidden"), std::string::npos);
  EXPECT_NE(registry.to_system_prompt().find("- **good**"), std::string::npos);

  auto fork = registry.fork();
  EXPECT_THROW(fork->register_skill(make_skill("bad")), SkillValidationError);
  EXPECT_EQ(fork->to_system_prompt().find("hidden"), std::string::npos);
}

TEST(SkillRegistryLoad, WalksTheTreeInPathOrderOnceEach) {
  TempDir dir;
  write(dir / "a/SKILL.md", skill_text("a-skill"));
  write(dir / "a/notes.md", skill_text("notes"));
  write(dir / "b.md", skill_text("a-skill", "tags: [later]\n"));
  write(dir / "c/README.md", "no front matter\n");
  write(dir / "d/UPPER.MD", skill_text("upper"));
  write(dir / "e/deeper/f.md", skill_text("deep"));
  fs::create_directory_symlink(dir.path(), dir / "e/loop");
  fs::create_directory_symlink(dir / "e", dir / "e/deeper/back");

  auto candidates = SkillRegistry::collect_skill_candidates(dir.path());
  std::vector<fs::path> expected = {dir / "a/SKILL.md", dir / "a/notes.md", dir / "b.md", dir / "c/README.md",
                                    dir / "e/deeper/f.md"};
  EXPECT_EQ(candidates, expected);

  SkillRegistry registry;
  log::LogCapture logs;
  EXPECT_EQ(registry.load_from_dir(dir.path()), 4u);
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Skipped " + (dir / "c/README.md").string() + ": "));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Duplicate skill name encountered during directory load"));
  EXPECT_EQ((*registry.get("a-skill"))->tags, std::vector<std::string>{"later"});
  EXPECT_FALSE(registry.get("upper"));
}

TEST(SkillRegistryLoad, MissingPathGivesZeroAndOthersFail) {
  TempDir dir;
  write(dir / "file.md", skill_text("file"));
  SkillRegistry registry;
  EXPECT_EQ(registry.load_from_dir(dir / "missing"), 0u);
  try {
    registry.load_from_dir(dir / "file.md");
    ADD_FAILURE() << "a regular file was loaded as a directory";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()), "Path is not a directory: " + (dir / "file.md").string());
  }
  if (geteuid() != 0) {
    write(dir / "locked/x.md", skill_text("x"));
    fs::permissions(dir / "locked", fs::perms::none);
    EXPECT_THROW(registry.load_from_dir(dir.path()), std::exception);
    EXPECT_FALSE(registry.get("file"));
    fs::permissions(dir / "locked", fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace uruz
