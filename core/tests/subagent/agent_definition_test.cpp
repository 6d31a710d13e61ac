// The built-in agent types, the registry and the reader of agent directories.
#include "subagent/agent_definition.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "log.hpp"
#include "tools/temp_dir.hpp"

namespace uruz {
namespace {

using testing::TempDir;

// Keeps the order of the rules, so the comparisons with a Row below check the order as well as the
// content.
std::vector<std::string> rule_texts(const std::vector<PermissionRule>& rules) {
  std::vector<std::string> out;
  for (const auto& rule : rules) out.push_back(rule.rule);
  return out;
}

// The count of names and a lookup of each row together show that the registry holds these five
// types and no others.
TEST(AgentRegistry, HoldsTheFiveBuiltinTypesRowForRow) {
  // Holds only what differs between the types. Properties that all five share, such as native or
  // the default decision, are checked as constants in the loop.
  struct Row {
    const char* name;
    AgentMode mode;
    bool hidden;
    uint64_t max_steps;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    const char* description;
    const char* prompt_start;  // nullptr: no prompt
  };
  // Rules come in two forms: a bare tool name such as "bash", and a command pattern such as
  // "Bash(ls:*)". The explore row allows listed commands only, while the general row allows the
  // whole tool.
  const std::vector<Row> rows = {
      {"explore",
       AgentMode::Subagent,
       false,
       20,
       {"read", "grep", "glob", "ls", "Bash(ls:*)", "Bash(cat:*)", "Bash(head:*)", "Bash(tail:*)", "Bash(find:*)",
        "Bash(wc:*)"},
       {"write", "edit", "task", "Bash(rm:*)", "Bash(mv:*)", "Bash(cp:*)"},
       "Fast codebase exploration agent. Use for searching files, reading code, and understanding codebase structure. "
       "Read-only operations only.",
       "You are an exploration agent focused on understanding codebases.\n\nYour task is to explore"},
      {"general",
       AgentMode::Subagent,
       false,
       50,
       {"read", "write", "edit", "grep", "glob", "ls", "bash"},
       {"task"},
       "General-purpose agent for multi-step task execution. Can read, write, and execute commands. Cannot spawn "
       "subagents.",
       nullptr},
      {"plan",
       AgentMode::Primary,
       false,
       30,
       {"read", "grep", "glob", "ls"},
       {"write", "edit", "bash", "task"},
       "Planning agent for designing implementation approaches. Read-only access to explore codebase and create plans.",
       "You are a planning agent focused on designing implementation approaches.\n\n"},
      {"title",
       AgentMode::Primary,
       true,
       1,
       {},
       {},
       "Generate a concise title for the session based on conversation content.",
       "Generate a concise title (5-10 words) for this conversation.\nThe title should capture the main topic or task "
       "being discussed.\nReturn only the title, no explanation.\n"},
      {"summary",
       AgentMode::Primary,
       true,
       5,
       {"read"},
       {"write", "edit", "bash", "grep", "glob", "ls", "task"},
       "Summarize the session conversation for context compaction.",
       "Summarize the key points of this conversation.\nFocus on:\n- Main topics discussed\n- Decisions made\n- "
       "Important information shared\n- Outstanding questions or tasks\n\nKeep the summary concise but "
       "comprehensive.\n"},
  };
  AgentRegistry registry;
  EXPECT_EQ(registry.names().size(), rows.size());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto def = registry.get(row.name);
    // Fatal, because the lines below reach through def.
    ASSERT_TRUE(def);
    EXPECT_EQ(def->description, row.description);
    EXPECT_EQ(def->mode, row.mode);
    EXPECT_TRUE(def->native);
    EXPECT_EQ(def->hidden, row.hidden);
    EXPECT_FALSE(def->can_spawn_subagents);
    EXPECT_FALSE(def->model);
    EXPECT_EQ(def->max_steps, row.max_steps);
    EXPECT_EQ(rule_texts(def->permissions.allow), row.allow);
    EXPECT_EQ(rule_texts(def->permissions.deny), row.deny);
    EXPECT_TRUE(def->permissions.ask.empty());
    EXPECT_EQ(def->permissions.default_decision, PermissionDecision::Ask);
    EXPECT_TRUE(def->permissions.enabled);
    // The null pointer has to be ruled out first: the general type has no prompt, and the prefix
    // check needs a real string.
    if (!row.prompt_start) {
      EXPECT_FALSE(def->prompt);
    } else {
      ASSERT_TRUE(def->prompt);
      // rfind with position 0 can match only at the start, which makes it a prefix test; any other
      // text gives npos. The rest of a long prompt is left unpinned except for its last character.
      EXPECT_EQ(def->prompt->rfind(row.prompt_start, 0), 0u);
      EXPECT_EQ(def->prompt->back(), '\n');
    }
  }
}

TEST(AgentRegistry, ReplacesByExactNameAndHandsOutCopies) {
  AgentRegistry registry;
  // Registering under a built-in name replaces that entry: the description changes from the
  // built-in text to "Mine".
  registry.register_agent(AgentDefinition::make("explore", "Mine"));
  EXPECT_EQ(registry.get("explore")->description, "Mine");
  // The default mode depends on where a definition comes from: make() gives Subagent, while a file
  // without a mode gives Primary, as body.md shows in the next test.
  EXPECT_EQ(registry.get("explore")->mode, AgentMode::Subagent) << "made, not read from a file";
  EXPECT_FALSE(registry.get("Explore"));
  auto copy = registry.get("plan");
  // Changes only the caller's copy; the second lookup must still give the registry's own text.
  copy->description = "changed";
  EXPECT_NE(registry.get("plan")->description, "changed");
}

TEST(AgentDirectory, ReadsAgentFilesAndWarnsOfTheRest) {
  TempDir dir;
  // With no prompt key the body becomes the prompt, without its final line break: "Body line.\n"
  // is read as "Body line.".
  dir.write("body.md", "---\nname: x\ndescription: y\n---\nBody line.\n");
  // A prompt in the front matter wins over the body.
  dir.write("given.md", "---\nname: g\ndescription: d\nprompt: From the front\n---\nIgnored body.");
  // Two things at once: an empty body leaves the prompt unset rather than "", and the unknown key
  // colour is skipped without an error.
  dir.write("empty-body.md", "---\nname: e\ndescription: d\ncolour: blue\n---\n");
  dir.write("plain.yaml", "name: p\ndescription: d\nmax_steps: 7\nmodel: {model: m, provider: z}\n");
  dir.write("short.yml", "name: s\ndescription: d\nmode: subagent\n");
  // The front matter is opened but never closed, so there is no block to parse.
  dir.write("one-marker.md", "---\nname: z\n");
  // The name is present but empty. That passes the YAML reader and is refused by a later check,
  // hence a message of its own.
  dir.write("unnamed.md", "---\nname: ''\ndescription: d\n---\n");
  dir.write("no-description.yaml", "name: n\n");
  // A repeated key is an error; neither the first nor the last name is taken.
  dir.write("twice.md", "---\nname: t\nname: u\ndescription: d\n---\n");
  dir.write("bad-mode.md", "---\nname: b\ndescription: d\nmode: leader\n---\n");
  // The bytes are not valid UTF-8, so the file cannot be read as text. The warning expected for it
  // shows that a file with an unsupported extension is still read, while the same bytes under a
  // name with no extension are passed over silently.
  dir.write("image.png", "\x89PNG\r\n\x1a\n\xff\xfe");
  dir.write("image", "\x89PNG\r\n\x1a\n\xff\xfe");
  // The content of this file and the next is valid, so only the upper-case extension here, and the
  // sub-directory there, keep them from being loaded.
  dir.write("UPPER.MD", "---\nname: upper\ndescription: d\n---\n");
  dir.write("sub/inner.md", "---\nname: inner\ndescription: d\n---\n");
  // Opening a pipe for reading normally waits for a writer, and none ever comes here. A loader
  // that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe.md").c_str(), 0600), 0);

  // Set up before the loading so that its messages are captured.
  log::LogCapture logs;
  auto defs = load_agents_from_dir(dir.path());
  std::map<std::string, AgentDefinition> by_name;
  // The map sorts by name, which makes the comparison below independent of the order in which the
  // directory lists its files.
  for (auto& def : defs) by_name.emplace(def.name, def);
  std::vector<std::string> names;
  for (const auto& [name, def] : by_name) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"e", "g", "p", "s", "x"}));

  EXPECT_EQ(by_name["x"].prompt, "Body line.");
  EXPECT_EQ(by_name["x"].mode, AgentMode::Primary);
  EXPECT_FALSE(by_name["x"].max_steps);
  EXPECT_TRUE(by_name["x"].permissions.allow.empty());
  EXPECT_EQ(by_name["x"].permissions.default_decision, PermissionDecision::Ask);
  EXPECT_EQ(by_name["g"].prompt, "From the front");
  EXPECT_FALSE(by_name["e"].prompt);
  EXPECT_EQ(by_name["p"].mode, AgentMode::Primary);
  EXPECT_EQ(by_name["p"].max_steps, 7u);
  ASSERT_TRUE(by_name["p"].model);
  EXPECT_EQ(by_name["p"].model->provider, "z");
  EXPECT_EQ(by_name["s"].mode, AgentMode::Subagent);

  // Compares the start of each warning only, so the parser's own details after the reason may
  // vary. The full path is part of the wanted text, which ties each reason to its file.
  auto warned = [&](const std::string& file, const std::string& reason) {
    const std::string want = "Failed to parse agent file " + (dir / file).string() + ": " + reason;
    for (const auto& text : logs.texts(log::Level::Warn))
      if (text.rfind(want, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(warned("one-marker.md", "Invalid markdown format: missing YAML frontmatter"));
  EXPECT_TRUE(warned("unnamed.md", "Agent name is required"));
  // The wording depends on the kind of file: "agent YAML" for .yaml and .yml, "agent frontmatter"
  // for .md.
  EXPECT_TRUE(warned("no-description.yaml", "Failed to parse agent YAML: "));
  EXPECT_TRUE(warned("twice.md", "Failed to parse agent frontmatter: "));
  EXPECT_TRUE(warned("bad-mode.md", "Failed to parse agent frontmatter: "));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Failed to read agent file: " + (dir / "image.png").string()));
  // Five parse failures and the one unreadable file with an extension; the file
  // without one, the upper-case extension, the pipe and the sub-directory say nothing.
  EXPECT_EQ(logs.texts(log::Level::Warn).size(), 6u);
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Loaded agent 'x' from " + (dir / "body.md").string()));
}

// Front matter whose aliases name 9^6 copies of one scalar, in a few hundred bytes.
std::string alias_bomb() {
  // The innermost list holds nine scalars. Each further level names the one before it nine times:
  // l1 stands for 81, l4 for 59049 and l5 for 531441.
  std::string text = "name: bomb\ndescription: d\nl0: &l0 [x, x, x, x, x, x, x, x, x]\n";
  // For i = 1 this adds "l1: &l1 [*l0, *l0, ...]". Five rounds are needed: l4 alone stays below
  // the bound of 100000 nodes, and l5 goes past it.
  for (int i = 1; i < 6; ++i)
    text += fmt::format("l{0}: &l{0} [{1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}]\n", i, "*l" + std::to_string(i - 1));
  return text;
}

TEST(AgentDirectory, RefusesDefinitionsThatExpandPastTheYamlBoundsAndLoadsTheRest) {
  TempDir dir;
  dir.write("bomb.yaml", alias_bomb());
  // The same text again as front matter, since both kinds of file must apply the bound.
  dir.write("bomb.md", "---\n" + alias_bomb() + "---\nBody.\n");
  // The alias *p stands inside the very mapping that &p names, so expanding it never ends. It is
  // stopped by the recursion limit, not by the count of nodes.
  dir.write("loop.yml", "name: loop\ndescription: d\npermissions: &p {allow: [read], deny: *p}\n");
  // Ordinary use of an alias stays allowed: the bounds refuse by size and depth, not because an
  // alias appears.
  dir.write("good.md", "---\nname: good\ndescription: d\nshared: &s [a, b]\nagain: *s\n---\nStill here.\n");
  log::LogCapture logs;
  auto defs = load_agents_from_dir(dir.path());
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].name, "good");
  EXPECT_EQ(defs[0].prompt, "Still here.");
  const std::string nodes = "YAML document expands to more than 100000 nodes at line ";
  for (const auto& [file, reason] : std::vector<std::pair<std::string, std::string>>{
           {"bomb.yaml", "Failed to parse agent YAML: " + nodes},
           {"bomb.md", "Failed to parse agent frontmatter: " + nodes},
           {"loop.yml", "Failed to parse agent YAML: recursion limit exceeded at line "}}) {
    const std::string want = "Failed to parse agent file " + (dir / file).string() + ": " + reason;
    // Kept in a variable so that begin() and end() below belong to the same container.
    const auto texts = logs.texts(log::Level::Warn);
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const auto& t) { return t.rfind(want, 0) == 0; })) << want;
  }
}

TEST(AgentDirectory, AMissingDirectoryGivesNothingAndOneWarning) {
  TempDir dir;
  log::LogCapture logs;
  EXPECT_TRUE(load_agents_from_dir(dir / "missing").empty());
  // Comparing the whole list shows there is one warning and nothing after the path.
  EXPECT_EQ(logs.texts(log::Level::Warn),
            std::vector<std::string>{"Failed to read agent directory: " + (dir / "missing").string()});
  // An existing but empty directory also gives an empty result, so callers cannot tell the two
  // apart by what is returned.
  EXPECT_TRUE(load_agents_from_dir(dir.path()).empty());
}

}  // namespace
}  // namespace uruz
