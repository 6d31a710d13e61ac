// Agent creation: configuration sources, their error texts, the default model,
// run settings, MCP servers and skill directories.
#include <cstdlib>

#include <gtest/gtest.h>

#include "error.hpp"
#include "log.hpp"
#include "mcp/mcp_manager.hpp"
#include "session/session_fixture.hpp"
#include "skills/skill_registry.hpp"

namespace uruz {
namespace {

using testing::SessionFixture;
using testing::TempDir;

// Sets or clears environment variables for one test and restores them after.
class EnvOverride {
 public:
  // Saves the old value before changing anything. A null value removes the variable, which is
  // different from setting it to an empty string.
  void set(const char* name, const char* value) {
    remember(name);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back each remembered variable, and removes those that did not exist before, so later
  // tests in the same process see the environment they expect.
  ~EnvOverride() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    // Only the first value seen is the original. A test that clears HOME and then sets it would
    // otherwise record the cleared state as well, and the destructor, going through the list in
    // order, would end by removing HOME.
    for (const auto& entry : saved_)
      if (entry.first == name) return;
    const char* old = std::getenv(name);
    // Copies the text at once, because the pointer from getenv may no longer be valid after the
    // next setenv or unsetenv.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  // One entry per name, with no value for a variable that was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Returns the error of a creation that should fail. If it succeeds, the failure is recorded and a
// placeholder error is returned, since gtest's fatal assertions only work in functions returning
// void.
CodeError create_error(const std::string& source) {
  try {
    runtime::block_on(Agent::create(source));
  } catch (const CodeError& error) {
    return error;
  }
  ADD_FAILURE() << "no error for " << source;
  return CodeError::internal(Error("none"));
}

// Only names the suite; the workspace, config_hcl() and make_agent() come from the base fixture.
class AgentCreation : public SessionFixture {};

TEST_F(AgentCreation, ReadsAHomeRelativePathFromHomeElseUserProfile) {
  // Declared before the environment guard and so destroyed after it: the variables are restored
  // before the directory goes away.
  TempDir home;
  home.write("agent.hcl", config_hcl("max_tool_rounds = 7"));
  EnvOverride env;
  // With HOME removed, only USERPROFILE can lead to the file. The value 7 differs from the default
  // of 50, which proves that the file was read.
  env.set("HOME", nullptr);
  env.set("USERPROFILE", home.path().c_str());
  auto from_profile = runtime::block_on(Agent::create("~/agent.hcl"));
  EXPECT_EQ(from_profile->agent_config().max_tool_rounds, 7u);

  // Now both are set, and USERPROFILE points to a directory without the file, so success shows
  // that HOME is tried first.
  env.set("HOME", home.path().c_str());
  env.set("USERPROFILE", "/nonexistent-profile");
  auto from_home = runtime::block_on(Agent::create("~/agent.hcl"));
  EXPECT_EQ(from_home->agent_config().max_tool_rounds, 7u);
}

// With nothing to expand to, the path is used as written and the tilde shows up unchanged in the
// error text.
TEST_F(AgentCreation, LeavesTheTildeAloneWithoutAnyHomeVariable) {
  EnvOverride env;
  env.set("HOME", nullptr);
  env.set("USERPROFILE", nullptr);
  CodeError error = create_error("~/agent-that-is-not-there.hcl");
  EXPECT_EQ(error.kind(), CodeError::Kind::Config);
  EXPECT_STREQ(error.what(), "Config error: Config file not found: ~/agent-that-is-not-there.hcl");
}

// The kind tells the failures apart: a file that is not found gives Config, while content that
// cannot be parsed gives Internal, with the file's name in front when the text came from a file.
TEST_F(AgentCreation, ReportsEachSourceFailureWithItsText) {
  TempDir dir;
  auto bad_json = dir.write("bad.json", "{ not json");
  auto bad_hcl = dir.write("bad.hcl", "providers {");
  struct Case {
    std::string source;
    CodeError::Kind kind;
    std::string prefix;
  };
  // Only the beginnings are listed, because the parser's own message follows them. A source that
  // does not look like a file path is taken to be the configuration itself, as in the last two
  // cases.
  const std::vector<Case> cases = {
      {(dir / "missing.hcl").string(), CodeError::Kind::Config,
       "Config error: Config file not found: " + (dir / "missing.hcl").string()},
      {(dir / "missing.json").string(), CodeError::Kind::Config,
       "Config error: Config file not found: " + (dir / "missing.json").string()},
      {bad_json.string(), CodeError::Kind::Internal,
       "Failed to load config: " + bad_json.string() + ": Config error: "},
      {bad_hcl.string(), CodeError::Kind::Internal, "Failed to load config: " + bad_hcl.string() + ": Config error: "},
      // An upper-case extension is not a file source: the text is parsed as HCL.
      {"config.HCL", CodeError::Kind::Internal, "Failed to parse config as HCL string: Config error: "},
      {"providers {", CodeError::Kind::Internal, "Failed to parse config as HCL string: Config error: "},
  };
  for (const auto& c : cases) {
    CodeError error = create_error(c.source);
    EXPECT_EQ(error.kind(), c.kind) << c.source;
    // Cuts the message to the length of the expected start; a shorter message is compared whole
    // and simply does not match.
    EXPECT_EQ(std::string(error.what()).substr(0, c.prefix.size()), c.prefix) << c.source << ": " << error.what();
  }
}

TEST_F(AgentCreation, NeedsADefaultModelWithAKey) {
  // Four ways to end up without a usable default model: none set, no provider before the slash, a
  // provider that is not declared, and a declared provider without a key. All give the same text,
  // so the message does not say which one applies.
  const std::vector<std::string> configs = {
      "",                            // no default model
      "default_model = \"gpt-4o\"",  // no provider part
      "default_model = \"other/gpt-4o\"\nproviders {\n name = \"openai\"\n api_key = \"k\"\n models {\n id = \"gpt-4o\"\n }\n}",
      "default_model = \"openai/gpt-4o\"\nproviders {\n name = \"openai\"\n models {\n id = \"gpt-4o\"\n }\n}",  // no
                                                                                                                 // key
  };
  for (const auto& text : configs) {
    CodeError error = create_error(text);
    EXPECT_EQ(error.kind(), CodeError::Kind::Internal) << text;
    EXPECT_STREQ(error.what(), "default_model must be set in 'provider/model' format with a valid API key") << text;
  }
}

TEST_F(AgentCreation, TakesMaxToolRoundsOnlyWhenConfigured) {
  // The value without configuration is 50. Setting it to 12 must leave the other two limits at
  // their defaults of 2 and 3.
  EXPECT_EQ(make_agent()->agent_config().max_tool_rounds, 50u);
  auto agent = make_agent("max_tool_rounds = 12");
  EXPECT_EQ(agent->agent_config().max_tool_rounds, 12u);
  EXPECT_EQ(agent->agent_config().max_parse_retries, 2u);
  EXPECT_EQ(agent->agent_config().max_continuation_turns, 3u);
}

// No server problem here stops the agent from being created; only the manager's contents and the
// log tell what happened.
TEST_F(AgentCreation, KeepsAManagerForDisabledServersAndSkipsServersThatFail) {
  auto disabled = make_agent(R"(
mcp_servers {
  name = "off"
  transport = "stdio"
  command = "true"
  enabled = false
}
)");
  // The manager exists as soon as a server is declared, even a disabled one, but the disabled
  // server is not registered with it.
  ASSERT_TRUE(disabled->mcp_manager());
  EXPECT_TRUE(runtime::block_on(disabled->mcp_manager()->all_configs()).empty());
  EXPECT_TRUE(disabled->global_mcp_tools().empty());

  log::LogCapture capture;
  // "true" exits at once, so the connection fails. The agent is created all the same, without
  // tools from that server.
  auto failing = make_agent(R"(
mcp_servers {
  name = "broken"
  transport = "stdio"
  command = "true"
}
)");
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Failed to connect to MCP server — skipping server=broken"));
  auto status = runtime::block_on(failing->mcp_manager()->get_status());
  // Has to come before the lookups below: the index operator on a map adds a missing entry, which
  // would make an absent server look like one that is not connected.
  ASSERT_EQ(status.count("broken"), 1u);
  EXPECT_FALSE(status["broken"].connected);
  EXPECT_TRUE(status["broken"].error.has_value());
  EXPECT_TRUE(failing->global_mcp_tools().empty());
}

// Without any server block the manager is null, so callers have to check for that. Refreshing the
// tools is still allowed and leaves the list empty.
TEST_F(AgentCreation, HasNoManagerWithoutServersAndRefreshingSucceeds) {
  auto agent = make_agent();
  EXPECT_FALSE(agent->mcp_manager());
  runtime::block_on(agent->refresh_mcp_tools());
  EXPECT_TRUE(agent->global_mcp_tools().empty());
}

TEST_F(AgentCreation, LoadsSkillDirectoriesAndSkipsOnesThatFail) {
  TempDir skills;
  skills.write("review/SKILL.md", "---\nname: review\ndescription: Reviews code\n---\nLook closely.");
  // Lies inside the skills directory and is also listed as a directory itself. It is refused in
  // the second role, and in the first it adds no skill, as the total of ten shows.
  auto not_a_dir = skills.write("plain.txt", "x");
  log::LogCapture capture;
  // The two entries that fail come first, so the skill is loaded only if a failure does not end
  // the loop over the directories.
  auto agent = make_agent(fmt::format("skill_dirs = [\"{}\", \"{}\", \"{}\"]", (skills / "missing").string(),
                                      not_a_dir.string(), skills.path().string()));
  ASSERT_TRUE(agent->skill_registry());
  EXPECT_TRUE(agent->skill_registry()->get("review").has_value());
  EXPECT_EQ(agent->skill_registry()->all().size(), 10u) << "the nine built-in skills and the directory's one";
  // The run settings have to refer to this same registry, so that a run sees the skills loaded
  // here.
  EXPECT_EQ(agent->agent_config().skill_registry, agent->skill_registry());
  // The missing directory and the file are each skipped with a warning naming them.
  for (const auto& path : {(skills / "missing"), not_a_dir})
    EXPECT_TRUE(capture.contains(log::Level::Warn, fmt::format("Failed to load skills from directory — skipping dir={} "
                                                               "error=Path is not a directory: {}",
                                                               path.string(), path.string())))
        << path;
  // Each matching warning adds one, as true converts to 1. The total of two shows that the good
  // directory was not reported too.
  size_t skipped = 0;
  for (const auto& text : capture.texts(log::Level::Warn))
    skipped += text.find("Failed to load skills from directory — skipping") != std::string::npos;
  EXPECT_EQ(skipped, 2u);
}

}  // namespace
}  // namespace uruz
