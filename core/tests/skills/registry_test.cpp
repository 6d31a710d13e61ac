// The built-in skills, the registry's listing, directory loads and its validator
// and scorer slots.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "error.hpp"
#include "log.hpp"
#include "skills/builtin/builtin_skills.hpp"
#include "skills/skill_registry.hpp"
#include "tools/temp_dir.hpp"

namespace uruz {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Parent directories come first because ofstream does not create them. The temporary stream is
// closed at the end of its statement, so the text is on disk before a registry reads it.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The extra text lands directly before the closing marker, so it must be empty or end in a
// newline, as "tags: [later]\n" does. Without the newline the marker would join the last YAML
// line.
std::string skill_text(const std::string& name, const std::string& extra = "") {
  return "---\nname: " + name + "\ndescription: about " + name + "\n" + extra + "---\nbody of " + name + "\n";
}

// Fills the fields directly instead of going through the parser, which lets a test register an
// empty name. The description then is "about " with its trailing space.
SkillPtr make_skill(const std::string& name, SkillKind kind = SkillKind::Instruction) {
  auto skill = std::make_shared<Skill>();
  skill->name = name;
  skill->description = "about " + name;
  skill->kind = kind;
  return skill;
}

// The table is in the order builtin_skills returns, and the checks after the loop rely on it too,
// since they pick skills by index. A new built-in therefore needs a row at its own position, and
// those indexes may have to move.
TEST(BuiltinSkills, NineInOrderWithTheirFrontMatterAndNewObjectsPerCall) {
  struct Row {
    const char* name;
    const char* description;
    std::optional<std::string> allowed;
    std::vector<std::string> tags;
    const char* title;
  };
  const std::vector<Row> rows = {
      {"agentic-search",
       "Intelligent multi-phase code search with keyword extraction and relevance ranking",
       "agentic_search(*), grep(*), read(*)",
       {"search", "code", "intelligent", "retrieval"},
       "Agentic Search Skill"},
      {"agentic-parse",
       "Intelligent document parsing with LLM-enhanced extraction for PDFs, Word docs, spreadsheets, code, and more",
       "agentic_parse(*), read(*)",
       {"parse", "document", "pdf", "extraction", "llm"},
       "Agentic Parse Skill"},
      {"code-search",
       "Search codebase for patterns, functions, or types",
       "read(*), grep(*), glob(*)",
       {"search", "code"},
       "Code Search"},
      {"code-review",
       "Review code for best practices, bugs, and improvements",
       "read(*), grep(*), glob(*)",
       {"review", "quality"},
       "Code Review"},
      {"explain-code",
       "Explain how code works in clear, simple terms",
       "read(*), grep(*), glob(*)",
       {"explain", "documentation"},
       "Explain Code"},
      {"find-bugs",
       "Identify potential bugs, vulnerabilities, and code smells",
       "read(*), grep(*), glob(*)",
       {"bugs", "security", "quality"},
       "Find Bugs"},
      {"builtin-tools",
       "Built-in file operation and shell tools",
       std::nullopt,
       {"tools", "documentation"},
       "Built-in Tools"},
      {"delegate-task",
       "Delegate complex or multi-step tasks to specialized sub-agents using the task tool. Use when work can be "
       "parallelized, requires focused exploration, or benefits from isolated execution.",
       "task(*), parallel_task(*), run_team(*)",
       {"delegation", "subagents"},
       "Delegate Task"},
      {"find-skills",
       "Helps users discover and install agent skills when they ask questions like \"how do I do X\", \"find a skill "
       "for X\", \"is there a skill that can...\", or express interest in extending capabilities. This skill should "
       "be used when the user is looking for functionality that might exist as an installable skill.",
       "search_skills(*), install_skill(*), load_skill(*)",
       {"skills", "discovery", "installation"},
       "Find Skills"},
  };
  auto first = builtin_skills();
  auto second = builtin_skills();
  // This has to stop the test on a mismatch, because the loop indexes the skills by the row count.
  ASSERT_EQ(first.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const Skill& skill = *first[i];
    EXPECT_EQ(skill.name, rows[i].name);
    EXPECT_EQ(skill.description, rows[i].description);
    EXPECT_EQ(skill.allowed_tools, rows[i].allowed);
    EXPECT_FALSE(skill.disable_model_invocation);
    EXPECT_EQ(skill.tags, rows[i].tags);
    EXPECT_EQ(skill.kind, SkillKind::Instruction);
    EXPECT_EQ(skill.version, std::optional<std::string>("1.0.0"));
    // Takes the body up to its first newline, so the title must be the very first line, with no
    // blank line before it.
    EXPECT_EQ(skill.content.substr(0, skill.content.find('\n')), std::string("# ") + rows[i].title);
    // Callers get objects of their own: both results are held, so equal addresses could only mean
    // a shared skill.
    EXPECT_NE(first[i].get(), second[i].get());
  }
  // Index 8 is find-skills, whose list has three entries, each with the star pattern. Index 6 is
  // builtin-tools, which has no list and so accepts a tool name that exists nowhere.
  auto permissions = first[8]->parse_allowed_tools();
  ASSERT_EQ(permissions.size(), 3u);
  for (const auto& entry : permissions) EXPECT_EQ(entry.pattern, "*");
  EXPECT_TRUE(first[6]->is_tool_allowed("anything"));
  // Only tools sessions have are described: no sandbox tool.
  EXPECT_EQ(first[6]->content.find("box"), std::string::npos);
  EXPECT_EQ(first[6]->content.find("sandbox"), std::string::npos);
}

TEST(SkillRegistryListing, BuiltinsAreListedAfterTheExactHeader) {
  const std::string header =
      "# Available Skills\n\nThe following skills are available. Their full instructions will be provided when "
      "relevant.\n";
  // Pins the test's own copy of the header, which is pieced together from two adjacent literals,
  // so a slip in a space or newline shows here rather than as a long text mismatch.
  ASSERT_EQ(header.size(), 112u);
  auto registry = SkillRegistry::with_builtins();
  // The header already ends in a newline, so these two leave two blank lines before the first
  // entry.
  std::string expected = header + "\n\n";
  std::map<std::string, std::string> sorted;
  // The map puts the expected entries in name order, which is not the order of builtin_skills:
  // agentic-search comes first there, but agentic-parse is listed first.
  for (const auto& skill : builtin_skills()) sorted[skill->name] = skill->description;
  for (const auto& [name, description] : sorted) expected += "- **" + name + "**: " + description + "\n";
  EXPECT_EQ(registry->to_system_prompt(), expected);

  SkillRegistry personas;
  // With nothing to list the prompt is empty, not a header alone. A persona does not count as
  // listed, so a registry holding just one still gives the empty text, while a skill of kind Tool
  // brings the header back.
  EXPECT_EQ(personas.to_system_prompt(), "");
  personas.register_unchecked(make_skill("voice", SkillKind::Persona));
  EXPECT_EQ(personas.to_system_prompt(), "");
  personas.register_unchecked(make_skill("", SkillKind::Tool));
  // An empty name is not filtered out: it leaves four stars in a row, followed by the description
  // "about " and its space.
  EXPECT_EQ(personas.to_system_prompt(), header + "\n\n- ****: about \n");
}

TEST(SkillRegistryMap, ALaterSkillOfANameReplacesTheEarlierAndForksStayApart) {
  auto source = std::make_shared<SkillRegistry>();
  // Kept in a variable so that the pointer itself can be compared later. The skill registered
  // before it has equal fields, so comparing fields could not tell which of the two was kept.
  auto shared = make_skill("shared");
  source->register_unchecked(make_skill("shared"));
  source->register_unchecked(shared);
  EXPECT_EQ(source->all().size(), 1u);
  EXPECT_EQ(*source->get("shared"), shared);
  // Names are matched by case, so "Shared" is a different, absent skill.
  EXPECT_FALSE(source->get("Shared"));

  // The fork starts with the source's entries and then goes its own way. Registering a persona as
  // shared in the fork replaces the entry there, while the source still returns the original
  // pointer.
  auto fork = source->fork();
  fork->register_unchecked(make_skill("only-fork"));
  fork->register_unchecked(make_skill("shared", SkillKind::Persona));
  source->register_unchecked(make_skill("only-source"));
  EXPECT_EQ(*source->get("shared"), shared) << "the skill objects are shared, the maps are not";
  EXPECT_EQ((*fork->get("shared"))->kind, SkillKind::Persona);
  EXPECT_FALSE(source->get("only-fork"));
  EXPECT_FALSE(fork->get("only-source"));
  // The fork holds two skills by now: only-fork is the one instruction, and shared has become the
  // one persona. The replaced instruction must no longer be counted.
  EXPECT_EQ(fork->by_kind(SkillKind::Instruction).size(), 1u);
  EXPECT_EQ(fork->by_kind(SkillKind::Persona).size(), 1u);
}

// A tool passes when at least one instruction skill allows it, so lists add up rather than narrow
// each other. A skill without a list allows everything and thereby lifts the limits of the others,
// and with no instruction skills at all there is no limit.
TEST(SkillRegistryAllowList, InstructionSkillsDecideOnlyWhenOneOfThemRestricts) {
  auto with = [](const char* name, SkillKind kind, std::optional<std::string> allowed) {
    auto skill = std::make_shared<Skill>();
    skill->name = name;
    skill->kind = kind;
    skill->allowed_tools = std::move(allowed);
    return skill;
  };
  struct Case {
    const char* why;
    std::vector<SkillPtr> skills;
    bool bash, read;
  };
  // With the lists "read(*)" and "bash(*)" both tools pass, each through a different skill. With
  // "bash(git *), read(*)" bash is refused although it is named, because only the star pattern
  // grants a tool here.
  for (const auto& c : std::vector<Case>{
           {"no skills", {}, true, true},
           {"no lists", {with("a", SkillKind::Instruction, std::nullopt)}, true, true},
           {"one list", {with("a", SkillKind::Instruction, "read(*)")}, false, true},
           {"two lists",
            {with("a", SkillKind::Instruction, "read(*)"), with("b", SkillKind::Instruction, "bash(*)")},
            true,
            true},
           {"a list and a skill without one",
            {with("a", SkillKind::Instruction, "read(*)"), with("b", SkillKind::Instruction, std::nullopt)},
            true,
            true},
           {"lists of other kinds count for nothing",
            {with("a", SkillKind::Persona, "read(*)"), with("b", SkillKind::Tool, "read(*)")},
            true,
            true},
           {"a pattern other than the star", {with("a", SkillKind::Instruction, "bash(git *), read(*)")}, false, true},
       }) {
    // A new registry for each case, since the skill names repeat and entries left from an earlier
    // case would change the answer.
    SkillRegistry registry;
    for (const auto& skill : c.skills) registry.register_unchecked(skill);
    EXPECT_EQ(registry.is_tool_allowed("bash"), c.bash) << c.why;
    EXPECT_EQ(registry.is_tool_allowed("read"), c.read) << c.why;
  }
  // The built-in skills restrict nothing: builtin-tools has no list.
  EXPECT_TRUE(SkillRegistry::with_builtins()->is_tool_allowed("bash"));
}

// Refuses by throwing. A directory load turns the exception into a warning and goes on with the
// next file, while register_skill lets it reach the caller.
class RefuseNamed final : public SkillValidator {
 public:
  void validate(const Skill& skill) const override {
    if (skill.name == "bad") throw SkillValidationError(ValidationErrorKind::ReservedName, "name is reserved");
  }
};

// Disabling a name affects the prompt listing: the skill is still loaded and counted.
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
  // The validator has to be set before the load, as it is asked while files are being registered.
  registry.set_validator(std::make_shared<RefuseNamed>());
  registry.set_scorer(std::make_shared<HideNamed>());
  log::LogCapture logs;
  // Three files, one refused: the count of 2 includes the hidden skill, which is registered but
  // not listed.
  EXPECT_EQ(registry.load_from_dir(dir.path()), 2u);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Skill validation failed for " + (dir / "bad.md").string() +
                                                  ": ReservedName: name is reserved"));
  EXPECT_FALSE(registry.get("bad"));
  EXPECT_EQ(registry.to_system_prompt().find("hidden"), std::string::npos);
  EXPECT_NE(registry.to_system_prompt().find("- **good**"), std::string::npos);

  auto fork = registry.fork();
  // The fork was given no validator of its own, so the refusal shows that the slot was carried
  // over.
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
  write(dir / "d/.md", skill_text("hidden"));
  write(dir / "e/deeper/f.md", skill_text("deep"));
  // A directory whose name looks like a skill file is entered like any other, and the file inside
  // it is the candidate.
  write(dir / "g/SKILL.md/inner.md", skill_text("inner"));

  auto candidates = SkillRegistry::collect_skill_candidates(dir.path());
  // The candidates come in path order and are chosen by name alone, so the README is among them
  // before its text is read. UPPER.MD is left out because the extension is matched by case, and a
  // file named just ".md" has no extension at all.
  std::vector<fs::path> expected = {dir / "a/SKILL.md",  dir / "a/notes.md",    dir / "b.md",
                                    dir / "c/README.md", dir / "e/deeper/f.md", dir / "g/SKILL.md/inner.md"};
  EXPECT_EQ(candidates, expected);

  SkillRegistry registry;
  log::LogCapture logs;
  // Six candidates less the README give 5. The number counts registrations, not names: a-skill is
  // registered twice, so the registry ends up with four skills.
  EXPECT_EQ(registry.load_from_dir(dir.path()), 5u);
  EXPECT_TRUE(
      logs.contains(log::Level::Debug, "Skipped " + (dir / "c/README.md").string() + ": Failed to parse skill file"));
  // One debug line in total: the two files in d were never candidates, so nothing is said about
  // them.
  EXPECT_EQ(logs.texts(log::Level::Debug).size(), 1u);
  EXPECT_TRUE(logs.contains(log::Level::Warn,
                            "Duplicate skill name encountered during directory load — overriding previous definition "
                            "skill=a-skill path=" +
                                (dir / "b.md").string()));
  // b.md sorts after a/SKILL.md, so its definition is the one that stays. The walk order thus
  // decides which duplicate wins, and changing it would change the loaded skills.
  EXPECT_EQ((*registry.get("a-skill"))->tags, std::vector<std::string>{"later"});
  EXPECT_FALSE(registry.get("upper"));
  EXPECT_FALSE(registry.get("hidden"));
}

TEST(SkillRegistryLoad, FollowsLinksInsideTheTreeAndEntersEachDirectoryOnce) {
  TempDir dir, outside;
  write(dir / "a/one.md", skill_text("one"));
  write(dir / "b/two.md", skill_text("two"));
  write(outside / "far/SKILL.md", skill_text("far"));
  // Two links back up: without the guard the walk would repeat the tree through
  // each, doubling at every level until the path grew too long.
  fs::create_directory_symlink("..", dir / "a/up");
  // A relative target is resolved from the link's own directory: ".." in a is the root, and "../a"
  // in b is a. That directory comes before b in path order and has already been walked when this
  // link is met.
  fs::create_directory_symlink("../a", dir / "b/sideways");
  fs::create_symlink("../b/two.md", dir / "a/linked.md");
  // A link that leads out of the tree is not followed.
  fs::create_directory_symlink(outside / "far", dir / "far");
  // Climbs from a to the parent of the temporary directory and down into the other one, which
  // works because the two lie side by side. It shows that a relative link out of the tree is
  // treated like the absolute one above.
  fs::create_directory_symlink("../../" + outside.path().filename().string() + "/far", dir / "a/far-relative");

  auto candidates = SkillRegistry::collect_skill_candidates(dir.path());
  // A linked file is listed under the link's path, not its target's, so two.md appears twice under
  // different names.
  EXPECT_EQ(candidates, (std::vector<fs::path>{dir / "a/linked.md", dir / "a/one.md", dir / "b/two.md"}));

  SkillRegistry registry;
  log::LogCapture logs;
  EXPECT_EQ(registry.load_from_dir(dir.path()), 3u);  // two.md is read twice: once itself, once through the link
  EXPECT_FALSE(registry.get("far"));
}

TEST(SkillRegistryLoad, MissingPathGivesZeroAndOthersFail) {
  TempDir dir;
  write(dir / "file.md", skill_text("file"));
  SkillRegistry registry;
  log::LogCapture logs;
  // A missing directory counts as having no skills, and the empty log shows that it is passed over
  // in silence. A path that exists but is no directory is an error instead.
  EXPECT_EQ(registry.load_from_dir(dir / "missing"), 0u);
  EXPECT_TRUE(logs.lines().empty());
  try {
    registry.load_from_dir(dir / "file.md");
    // Without this line the test would pass when nothing is thrown, as the check sits in the
    // handler.
    ADD_FAILURE() << "a regular file was loaded as a directory";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()), "Path is not a directory: " + (dir / "file.md").string());
  }
}

// Runs `body` in a child process without the right to read what others may not
// (root reads every directory), and expects it to exit with status 0.
template <class Body>
void expect_unprivileged(const TempDir& dir, Body body) {
  // Forked without re-running the test, so the child makes no directory of its own.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Lets others enter and list the temporary directory. A child that has given up root is no
  // longer its owner, and without this the load could fail at the root and not at the locked
  // directory the test is about.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  // The group is dropped before the user, because a process that is no longer root may not change
  // its group. Status 2 means the rights could not be dropped and 1 that the body failed. _Exit
  // ends the child without running exit handlers that belong to the parent's test run.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        std::_Exit(body() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SkillRegistryLoad, AnUnreadableDirectoryFailsTheWholeLoad) {
  TempDir dir;
  write(dir / "file.md", skill_text("file"));
  write(dir / "locked/x.md", skill_text("x"));
  // Execute without read lets a process pass through the directory but not list it, which is the
  // failure wanted here.
  fs::permissions(dir / "locked", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
  // Runs in the child, where a failed EXPECT would not be recorded in the parent. It therefore
  // returns a bool, which becomes the exit status, and writes its reason to stderr. An exception
  // that is not an Error is not handled here.
  auto fails_with = [&](const fs::path& root, const fs::path& unreadable) {
    SkillRegistry registry;
    try {
      registry.load_from_dir(root);
      std::fputs("an unreadable directory was passed over\n", stderr);
      return false;
    } catch (const Error& error) {
      if (error.message() != "Failed to read directory: " + unreadable.string()) {
        std::fprintf(stderr, "failed with %s\n", error.what());
        return false;
      }
    }
    // Nothing is registered when the walk fails.
    return registry.all().empty();
  };
  // The locked directory is first met in the middle of a walk and then given as the root, with the
  // same message for both. In the first case file.md is readable and still not registered, so the
  // walk finishes before any file is loaded.
  expect_unprivileged(dir, [&] { return fails_with(dir.path(), dir / "locked"); });
  expect_unprivileged(dir, [&] { return fails_with(dir / "locked", dir / "locked"); });
  // Gives the owner back the right to list and empty the directory, which is needed to delete it.
  fs::permissions(dir / "locked", fs::perms::owner_all);
}

}  // namespace
}  // namespace uruz
