// Session construction: project instructions, run settings, ids, stores, the
// sandbox rule and the steps skipped without a runtime context.
#include <sys/stat.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "agent_memory/agent_memory.hpp"
#include "commands/command_registry.hpp"
#include "default_parser/default_parser.hpp"
#include "error.hpp"
#include "log.hpp"
#include "mcp/mcp_manager.hpp"
#include "memory_store/file_memory_store.hpp"
#include "plugin/plugin.hpp"
#include "session/session_fixture.hpp"
#include "skills/skill_registry.hpp"
#include "store/memory_session_store.hpp"
#include "subagent/agent_definition.hpp"
#include "tools/executor.hpp"

namespace uruz {
namespace {

using testing::SessionFixture;
using testing::TempDir;

class SessionConstruction : public SessionFixture {
 protected:
  // The extra prompt text of a session whose own parts give `text`: the agent's
  // skills listing (the built-in skills) follows it.
  std::optional<std::string> with_skills(const std::optional<std::string>& text) {
    // The listing is read from the agent's registry and not written out here, so the expected text
    // follows the built-in skills when they change. With no text of its own the session has the
    // listing alone, without leading blank lines.
    const std::string listing = agent()->skill_registry()->to_system_prompt();
    return text ? *text + "\n\n" + listing : listing;
  }
};

// The extra text is built in a fixed order: the options' text, the project instructions under
// their header, then the skills listing, with a blank line between parts. A missing, blank or
// unreadable AGENTS.md adds neither text nor header. Text that is not blank is kept as it stands:
// "  Use tabs.\n" keeps its leading spaces and its newline.
TEST_F(SessionConstruction, PutsAgentsMdIntoTheExtraPromptText) {
  const std::string header = "# Project Instructions (AGENTS.md)\n\n";
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no AGENTS.md
    bool as_directory = false;
    std::optional<std::string> options_extra;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false, std::nullopt, std::nullopt},
      {"blank", std::string(" \n\t\n"), false, std::nullopt, std::nullopt},
      {"directory", std::nullopt, true, std::nullopt, std::nullopt},
      {"text", std::string("  Use tabs.\n"), false, std::nullopt, header + "  Use tabs.\n"},
      {"after the options' extra", std::string("Use tabs."), false, std::string("Be brief."),
       "Be brief.\n\n" + header + "Use tabs."},
      {"blank keeps the options' extra", std::string("\n"), false, std::string("Be brief."), std::string("Be brief.")},
  };
  for (const auto& c : cases) {
    // A new workspace for each case, so that a file or directory from the case before cannot be
    // picked up.
    TempDir ws;
    if (c.file) ws.write("AGENTS.md", *c.file);
    if (c.as_directory) std::filesystem::create_directories(ws / "AGENTS.md");
    SessionOptions options;
    if (c.options_extra) {
      SystemPromptSlots slots;
      slots.extra = c.options_extra;
      options = std::move(options).with_prompt_slots(slots);
    }
    auto session = agent()->session_blocking(ws.path().string(), std::move(options));
    EXPECT_EQ(session->parts().config.prompt_slots.extra, with_skills(c.expected)) << c.name;
  }
}

// A link is judged by where it leads: targets inside the workspace are read, whether the link is
// relative or absolute, and a target outside is ignored without failing the session. The named
// pipe has no writer, so a plain blocking open for reading would hang the construction; it must be
// passed over instead.
TEST_F(SessionConstruction, ReadsAgentsMdAsTheFileToolsReadFilesAndCapsIt) {
  const std::string header = "# Project Instructions (AGENTS.md)\n\n";
  TempDir outside;
  outside.write("passwd", "root:x:0:0\n");
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> make;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a link out of the workspace",
       [&](const TempDir& ws) { std::filesystem::create_symlink(outside / "passwd", ws / "AGENTS.md"); }, std::nullopt},
      {"a relative link inside",
       [](const TempDir& ws) {
         ws.write("docs/rules.md", "Use tabs.");
         std::filesystem::create_symlink("docs/rules.md", ws / "AGENTS.md");
       },
       header + "Use tabs."},
      {"an absolute link inside",
       [](const TempDir& ws) {
         ws.write("docs/rules.md", "Use spaces.");
         std::filesystem::create_symlink(ws / "docs/rules.md", ws / "AGENTS.md");
       },
       header + "Use spaces."},
      {"a named pipe", [](const TempDir& ws) { ASSERT_EQ(::mkfifo((ws / "AGENTS.md").c_str(), 0600), 0); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir ws;
    c.make(ws);
    auto session = agent()->session_blocking(ws.path().string(), SessionOptions{});
    EXPECT_EQ(session->parts().config.prompt_slots.extra, with_skills(c.expected)) << c.name;
  }

  // A large file is cut at the cap, before a character that would not fit whole.
  TempDir ws;
  const size_t cap = size_t{256} * 1024;
  // The cap is 262144 bytes. After 262143 bytes of 'x' comes a character of three bytes, of which
  // one would fit. It is dropped whole, so the expected text has 262143 bytes and no broken UTF-8.
  // The 20 MiB behind it make the file far larger than what is used.
  ws.write("AGENTS.md", std::string(cap - 1, 'x') + "\xE2\x82\xAC" + std::string(size_t{20} * 1024 * 1024, 'y'));
  log::LogCapture logs;
  auto session = agent()->session_blocking(ws.path().string(), SessionOptions{});
  EXPECT_EQ(session->parts().config.prompt_slots.extra, with_skills(header + std::string(cap - 1, 'x')));
  EXPECT_TRUE(
      logs.contains(log::Level::Warn, "AGENTS.md is larger than 262144 bytes — the first 262144 bytes are used"));
}

TEST_F(SessionConstruction, AppendsTheSkillsListingAfterTheProjectInstructions) {
  workspace.write("AGENTS.md", "Use tabs.");
  auto registry = std::make_shared<SkillRegistry>();
  // Registered under a name that the built-in skills do not use, so the skill adds an entry and
  // the count below rises by one.
  registry->register_unchecked(
      std::make_shared<const Skill>(*Skill::parse("---\nname: lint\ndescription: Lints\n---\nRun lint.")));
  auto session = open(SessionOptions{}.with_skill_registry(registry));
  const auto& extra = session->parts().config.prompt_slots.extra;
  ASSERT_TRUE(extra);
  // The session's registry starts from the agent's built-in skills and adds the options' ones.
  auto skills = std::dynamic_pointer_cast<SkillRegistry>(session->parts().config.skill_registry);
  ASSERT_TRUE(skills);
  // Nine built-in skills and the one added here. The number has to change whenever a built-in
  // skill is added or removed.
  EXPECT_EQ(skills->all().size(), 10u);
  // The listing comes from the session's registry, not the agent's, so it includes the added
  // skill.
  EXPECT_EQ(*extra, "# Project Instructions (AGENTS.md)\n\nUse tabs.\n\n" + skills->to_system_prompt());
  EXPECT_NE(extra->find("- **lint**: Lints\n"), std::string::npos);
  EXPECT_NE(extra->find("- **code-search**: "), std::string::npos);
  // The session's registry is its own copy: the agent's stays without the skill.
  EXPECT_FALSE(agent()->skill_registry()->get("lint"));
}

// Opens a session with no options to see where each setting comes from, then one with every
// setting given. The limits fall back to the agent's configuration, while the timeout, planning,
// goal tracking, compaction, permission checker and memory are off unless asked for.
TEST_F(SessionConstruction, TakesLimitsFromTheAgentUnlessTheOptionsSetThem) {
  auto plain = open();
  const AgentConfig& base = agent()->agent_config();
  EXPECT_EQ(plain->parts().config.max_tool_rounds, base.max_tool_rounds);
  EXPECT_EQ(plain->parts().config.max_parse_retries, base.max_parse_retries);
  EXPECT_EQ(plain->parts().config.circuit_breaker_threshold, base.circuit_breaker_threshold);
  EXPECT_EQ(plain->parts().config.max_continuation_turns, base.max_continuation_turns);
  EXPECT_EQ(plain->parts().config.continuation_enabled, base.continuation_enabled);
  EXPECT_FALSE(plain->parts().config.tool_timeout_ms);
  EXPECT_FALSE(plain->parts().config.planning_enabled);
  EXPECT_FALSE(plain->parts().config.goal_tracking);
  EXPECT_FALSE(plain->parts().config.auto_compact);
  EXPECT_FLOAT_EQ(plain->parts().config.auto_compact_threshold, 0.8f);
  EXPECT_FALSE(plain->parts().config.permission_checker);
  EXPECT_FALSE(plain->parts().config.memory);
  // The run settings list every tool but Skill, which is registered after them.
  std::vector<std::string> listed;
  for (const auto& tool : plain->parts().config.tools) listed.push_back(tool.name);
  std::vector<std::string> registered = plain->tool_names();
  // Removing the name and comparing sizes afterwards proves that Skill was registered exactly
  // once. The lists are compared in order as well, so the run settings must follow the order of
  // registration.
  std::erase(registered, "Skill");
  EXPECT_EQ(listed, registered);
  EXPECT_EQ(registered.size() + 1, plain->tool_names().size());

  SessionOptions options = SessionOptions{}.with_permissive_policy().with_auto_compact_threshold(0.35f);
  options.max_tool_rounds = 9;
  options.max_parse_retries = 5;
  options.circuit_breaker_threshold = 1;
  // Zero here and false on the next line are real values. Code that took them for "not set" would
  // fall back to the agent's configuration and fail the checks below.
  options.max_continuation_turns = 0;
  options.continuation_enabled = false;
  options.tool_timeout_ms = 1500;
  options.planning = true;
  options.goal_tracking = true;
  options.auto_compact = true;
  auto tuned = open(std::move(options));
  EXPECT_EQ(tuned->parts().config.max_tool_rounds, 9u);
  EXPECT_EQ(tuned->parts().config.max_parse_retries, 5u);
  EXPECT_EQ(tuned->parts().config.circuit_breaker_threshold, 1u);
  EXPECT_EQ(tuned->parts().config.max_continuation_turns, 0u);
  EXPECT_FALSE(tuned->parts().config.continuation_enabled);
  EXPECT_EQ(tuned->parts().config.tool_timeout_ms, 1500u);
  EXPECT_TRUE(tuned->parts().config.planning_enabled);
  EXPECT_TRUE(tuned->parts().config.goal_tracking);
  EXPECT_TRUE(tuned->parts().config.auto_compact);
  EXPECT_FLOAT_EQ(tuned->parts().config.auto_compact_threshold, 0.35f);
  EXPECT_TRUE(tuned->parts().config.permission_checker);
}

TEST_F(SessionConstruction, GivesEachSessionItsOwnIdUnlessTheOptionsNameOne) {
  auto first = open();
  auto second = open();
  EXPECT_NE(first->parts().session_id, second->parts().session_id);
  // The length of a generated id. The tests rely on its size and on two sessions getting different
  // ids, not on its content.
  EXPECT_EQ(first->parts().session_id.size(), 36u);
  SessionOptions named;
  // Contains each of the three punctuation marks that are allowed, so a named id must be kept
  // unchanged with all of them.
  named.session_id = "chat-1.a_b";
  EXPECT_EQ(open(std::move(named))->parts().session_id, "chat-1.a_b");
}

// The refused ids cover an empty name, the two special directory names, a path separator, a space,
// a letter outside ASCII, and two dots in a row within or at the end of a name. A single "." is
// refused although its one character is allowed elsewhere. The length is tested on both sides of
// the limit: 129 characters fail here and 128 are accepted below.
TEST_F(SessionConstruction, RefusesSessionIdsThatAreNotSafeNames) {
  for (std::string id :
       {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("../x"), std::string("a b"),
        std::string(129, 'x'), std::string("é"), std::string("a..b"), std::string("x...")}) {
    SessionOptions options;
    options.session_id = id;
    try {
      open(std::move(options));
      ADD_FAILURE() << "accepted '" << id << "'";
    } catch (const CodeError& error) {
      EXPECT_EQ(error.kind(), CodeError::Kind::Session);
      EXPECT_EQ(error.text(),
                "Invalid session id '" + id + "': use 1-128 letters, digits, '.', '_' or '-', with no '..'");
    }
  }
  SessionOptions longest;
  longest.session_id = std::string(128, 'x');
  EXPECT_EQ(open(std::move(longest))->parts().session_id, std::string(128, 'x'));
}

// A path that does not exist cannot be resolved, so it is kept exactly as given and the session
// still opens. An existing workspace is stored in canonical form, with links resolved; compare
// against that form when checking paths.
TEST_F(SessionConstruction, UsesTheWorkspaceAsGivenWhenItDoesNotExist) {
  std::string missing = (workspace / "not" / "there").string();
  auto session = agent()->session_blocking(missing);
  EXPECT_EQ(session->parts().workspace.string(), missing);
  auto real = open();
  EXPECT_EQ(real->parts().workspace, std::filesystem::canonical(workspace.path()));
}

// Setting sessions_dir alone does not decide whether there is a store: with the memory backend the
// session has none, and the directory is not even created. With the file backend the directory
// exists once the session is open, before anything is saved.
TEST_F(SessionConstruction, MakesAFileStoreFromSessionsDirOnlyForTheFileBackend) {
  TempDir data;
  std::string dir = (data / "sessions").string();
  auto file_agent = make_agent(fmt::format("sessions_dir = \"{}\"\nstorage_backend = \"file\"", dir));
  auto file_session = file_agent->session_blocking(workspace.path().string());
  ASSERT_TRUE(file_session->parts().session_store);
  EXPECT_EQ(file_session->parts().session_store->backend_name(), "file");
  EXPECT_TRUE(std::filesystem::is_directory(dir));

  std::string other = (data / "other").string();
  auto memory_agent = make_agent(fmt::format("sessions_dir = \"{}\"\nstorage_backend = \"memory\"", other));
  EXPECT_FALSE(memory_agent->session_blocking(workspace.path().string())->parts().session_store);
  EXPECT_FALSE(std::filesystem::exists(other));

  // A store in the options wins over the configuration.
  auto store = std::make_shared<MemorySessionStore>();
  // Uses the agent with the file backend on purpose, so that the given store has a configured one
  // to win over. The pointers are compared to show that the very same store is used.
  EXPECT_EQ(file_agent->session_blocking(workspace.path().string(), SessionOptions{}.with_session_store(store))
                ->parts()
                .session_store,
            store);
}

// Settings for a sandbox without a handle to one do not stop the session from opening. They log a
// warning and make bash refuse, because running the command locally would ignore the isolation
// that was asked for.
TEST_F(SessionConstruction, RefusesBashWhenASandboxIsConfiguredButNotGiven) {
  SessionOptions options;
  options.sandbox_config = SandboxConfig{};
  log::LogCapture capture;
  auto session = open(std::move(options));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "sandbox_config is set but no sandbox_handle was provided"));
  // The marker shows whether a command really ran: both attempts try to delete it, and it must
  // still be there after the two refusals.
  workspace.write("marker.txt", "x");
  try {
    runtime::block_on(session->bash("rm marker.txt"));
    ADD_FAILURE() << "bash ran";
  } catch (const CodeError& error) {
    EXPECT_EQ(error.kind(), CodeError::Kind::Internal);
    EXPECT_NE(std::string(error.what()).find("no sandbox handle"), std::string::npos) << error.what();
  }
  // The registry's own context refuses too (a direct call by tool name, the batch tool).
  try {
    runtime::block_on(session->tool("bash", Json{{"command", "rm marker.txt"}}));
    ADD_FAILURE() << "bash ran by name";
  } catch (const CodeError& error) {
    EXPECT_NE(std::string(error.what()).find("no sandbox handle"), std::string::npos) << error.what();
  }
  EXPECT_TRUE(std::filesystem::exists(workspace / "marker.txt"));
  // Without sandbox settings bash runs locally in the workspace.
  EXPECT_EQ(runtime::block_on(open()->bash("cat marker.txt")), "x\n");
}

TEST_F(SessionConstruction, RegistersTheSchedulingCommandsAndKeepsTheAgentsManager) {
  auto session = open();
  std::vector<std::string> names;
  for (const auto& listing : session->parts().command_registry->list_full()) names.push_back(listing.name);
  for (const char* name : {"loop", "cron-list", "cron-cancel", "help"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  // Without MCP servers anywhere the session gets a manager of its own.
  ASSERT_TRUE(session->parts().mcp_manager);
  EXPECT_TRUE(runtime::block_on(session->mcp_status()).empty());

  // The command "true" exits at once and is no MCP server, so the session must open even though
  // nothing answers. What counts is that a configured server gives the agent a manager, which the
  // session then shares.
  auto with_servers = make_agent("mcp_servers {\n name = \"s\"\n transport = \"stdio\"\n command = \"true\"\n}");
  auto shared = with_servers->session_blocking(workspace.path().string());
  EXPECT_EQ(shared->parts().mcp_manager, with_servers->mcp_manager());
}

TEST_F(SessionConstruction, TakesTheQueueSectionOfTheConfigurationWhenTheOptionsHaveNone) {
  // The local variable hides the fixture's method of the same name. A call to open() further down
  // still goes to the fixture's own agent, which has no queue section.
  auto agent = make_agent("queue {\n enable_dlq = true\n}");
  log::LogCapture capture;
  auto session = agent->session_blocking(workspace.path().string());
  EXPECT_FALSE(capture.contains(log::Level::Warn, "session lane queue"));
  ASSERT_TRUE(session->parts().lane_queue);
  // The queue has an identifier of its own, a fresh one per session.
  const std::string id = session->parts().lane_queue->id();
  // The same length as a generated session id, which is why the next line checks that the queue
  // did not simply take over the session's id.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_NE(id, session->parts().session_id);
  EXPECT_NE(agent->session_blocking(workspace.path().string())->parts().lane_queue->id(), id);
  EXPECT_FALSE(open()->parts().lane_queue);
}

// Compares an agent with a manager of its own and one without, both given the same session-level
// manager on a thread that has no runtime. Merging and tool registration need to wait on the
// runtime, so they are skipped with a warning each, but the choice of manager is still made.
TEST_F(SessionConstruction, SkipsTheSessionLevelMcpStepsOutsideTheRuntimeContext) {
  auto own = std::make_shared<McpManager>();
  // Both agents are made on the test's thread, so the thread below does nothing but open sessions.
  auto with_servers = make_agent("mcp_servers {\n name = \"s\"\n transport = \"stdio\"\n command = \"true\"\n}");
  auto plain_agent = agent();
  std::string ws = workspace.path().string();
  log::LogCapture capture;
  AgentSessionPtr merged, kept;
  std::thread outside([&] {
    merged = with_servers->session_blocking(ws, SessionOptions{.mcp_manager = own});
    kept = plain_agent->session_blocking(ws, SessionOptions{.mcp_manager = own});
  });
  outside.join();
  EXPECT_TRUE(capture.contains(log::Level::Warn,
                               "No async runtime available to merge session-level MCP servers into global manager — "
                               "session MCP servers will not be available"));
  EXPECT_TRUE(capture.contains(log::Level::Warn,
                               "No async runtime available for session-level MCP tools — MCP tools "
                               "will not be registered"));
  // The agent's manager takes the place of the session's; without one the session keeps its own.
  EXPECT_EQ(merged->parts().mcp_manager, with_servers->mcp_manager());
  EXPECT_EQ(kept->parts().mcp_manager, own);
}

TEST_F(SessionConstruction, MergesSessionLevelServersIntoTheAgentsManager) {
  auto with_servers = make_agent("mcp_servers {\n name = \"global\"\n transport = \"stdio\"\n command = \"true\"\n}");
  auto own = std::make_shared<McpManager>();
  McpServerConfig off;
  off.name = "session-off";
  // A disabled server gives a sure failure: the connection is refused by a check and no process is
  // started, so the outcome does not depend on the command or on timing.
  off.enabled = false;
  off.transport.value = McpTransportConfig::Stdio{"true", {}};
  // The server has to be registered before the session is opened, since the merge takes place
  // during construction.
  runtime::block_on(own->register_server(off));
  log::LogCapture capture;
  auto session = with_servers->session_blocking(workspace.path().string(), SessionOptions{.mcp_manager = own});
  EXPECT_TRUE(capture.contains(log::Level::Warn,
                               "Failed to connect session-level MCP server — skipping server=session-off error=MCP "
                               "server is disabled: session-off"));
  auto status = runtime::block_on(session->mcp_status());
  EXPECT_EQ(status.count("global"), 1u);
  // The presence of the entry is settled first, because looking up a missing key with [] would
  // insert a default one. That the entry exists at all shows that a server which failed to connect
  // is still registered with the agent's manager.
  ASSERT_EQ(status.count("session-off"), 1u);
  EXPECT_FALSE(status["session-off"].enabled);
}

// A plugin that brings skills but no tools and can be told to fail while loading. Its skills are
// available from skills() either way, so a test can tell whether the caller leaves them out after
// a failed load.
class SkillPluginFake final : public Plugin {
 public:
  SkillPluginFake(std::string name, bool fails, std::vector<std::string> skill_texts)
      : name_(std::move(name)), fails_(fails) {
    // The result of parse is dereferenced without a check, so the texts given here must be valid
    // skill definitions.
    for (const auto& text : skill_texts) skills_.push_back(std::make_shared<const Skill>(*Skill::parse(text)));
  }
  std::string name() const override { return name_; }
  std::string version() const override { return "2.1"; }
  std::vector<std::string> tool_names() const override { return {}; }
  void load(const std::shared_ptr<ToolRegistry>&, const PluginContext& context) override {
    if (fails_) throw Error("no licence");
    // Set after the possible throw, so it stays false for a failing plugin.
    saw_skill_registry = context.skill_registry != nullptr;
  }
  std::vector<std::shared_ptr<const Skill>> skills() const override { return skills_; }
  bool saw_skill_registry = false;

 private:
  std::string name_;
  bool fails_;
  std::vector<std::shared_ptr<const Skill>> skills_;
};

TEST_F(SessionConstruction, LoadsPluginsAndSkipsTheSkillsOfOnesThatFail) {
  auto good =
      std::make_shared<SkillPluginFake>("good", false,
                                        std::vector<std::string>{"---\nname: fmt\ndescription: Formats\n---\nFormat.",
                                                                 "---\nname: tidy\ndescription: Tidies\n---\nTidy."});
  auto bad = std::make_shared<SkillPluginFake>(
      "bad", true, std::vector<std::string>{"---\nname: never\ndescription: Never\n---\nNo."});
  log::LogCapture capture;
  // The failing plugin comes first, to show that its error does not keep the next one from
  // loading. The session opens in any case.
  auto session = open(SessionOptions{}.with_plugin(bad).with_plugin(good));
  EXPECT_TRUE(capture.contains(log::Level::Info, "Loading plugin 'bad' v2.1"));
  EXPECT_TRUE(capture.contains(log::Level::Error, "Plugin 'bad' failed to load: no licence"));
  EXPECT_TRUE(capture.contains(log::Level::Debug, "Plugin 'good' registered skill 'fmt'"));
  EXPECT_TRUE(capture.contains(log::Level::Debug, "Plugin 'good' registered skill 'tidy'"));
  EXPECT_TRUE(good->saw_skill_registry);
  auto skills = std::dynamic_pointer_cast<SkillRegistry>(session->parts().config.skill_registry);
  ASSERT_TRUE(skills);
  EXPECT_TRUE(skills->get("fmt"));
  EXPECT_TRUE(skills->get("tidy"));
  // The skill of the failed plugin is left out, although the plugin would have supplied it if
  // asked.
  EXPECT_FALSE(skills->get("never"));
  ASSERT_TRUE(session->parts().config.prompt_slots.extra);
  // Plugins are loaded before the listing is written, or their skills would be known to the
  // registry but missing from the prompt.
  EXPECT_NE(session->parts().config.prompt_slots.extra->find("**fmt**"), std::string::npos);
}

// The name "helper" is defined in both directories and "only-config" in one. The options'
// directory is loaded last and replaces the earlier definition of the same name, while names it
// does not mention stay, the built-in "general" among them.
TEST_F(SessionConstruction, LoadsAgentDefinitionsFromTheConfigurationThenTheOptions) {
  TempDir from_config, from_options;
  from_config.write("helper.md", "---\nname: helper\ndescription: From the configuration\n---\nConfigured.");
  from_config.write("only.md", "---\nname: only-config\ndescription: Only here\n---\nHere.");
  from_options.write("helper.md", "---\nname: helper\ndescription: From the options\n---\nOptioned.");
  auto agent = make_agent(fmt::format("agent_dirs = [\"{}\"]", from_config.path().string()));
  auto session =
      agent->session_blocking(workspace.path().string(), SessionOptions{}.with_agent_dir(from_options.path()));
  auto helper = session->parts().agent_registry->get("helper");
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->prompt, "Optioned.");
  EXPECT_TRUE(session->parts().agent_registry->get("only-config"));
  EXPECT_TRUE(session->parts().agent_registry->get("general"));
}

// Three sources are tried with the same session code: a directory in the options, a ready store in
// the options, and a directory that cannot be made. A failure here costs the session its memory
// but not its construction.
TEST_F(SessionConstruction, GivesTheSessionAMemoryOverItsStoreWithTheConfiguredSettings) {
  TempDir data;
  auto agent = make_agent("memory {\n  max_short_term = 2\n}");
  SessionOptions options;
  options.memory_dir = (data / "memory").string();
  auto session = agent->session_blocking(workspace.path().string(), std::move(options));
  ASSERT_TRUE(session->parts().memory);
  EXPECT_FALSE(session->parts().init_warning);
  // The run settings and the session hold the same memory object, so what one stores the other
  // sees.
  EXPECT_EQ(session->parts().config.memory, session->parts().memory);
  EXPECT_EQ(session->parts().memory->max_short_term(), 2u);
  EXPECT_TRUE(std::filesystem::is_directory(data / "memory" / "items"));

  // The options' own store comes first; without a memory section the defaults hold.
  auto store = runtime::block_on(FileMemoryStore::create(data / "given"));
  SessionOptions given;
  given.memory_store = store;
  // Given along with a store, to show that the directory is then ignored and not created.
  given.memory_dir = (data / "unused").string();
  // Written with this-> because the local variable hides the fixture's method. The fixture's agent
  // has no memory section, hence the default of 100 short-term entries below and not the 2 from
  // above.
  auto second = this->agent()->session_blocking(workspace.path().string(), std::move(given));
  ASSERT_TRUE(second->parts().memory);
  EXPECT_EQ(second->parts().memory->long_term(), store);
  EXPECT_EQ(second->parts().memory->max_short_term(), 100u);
  EXPECT_FALSE(std::filesystem::exists(data / "unused"));

  // A directory that cannot be made: no memory, and the reason as the init warning.
  auto blocker = data.write("a-file", "x");
  SessionOptions blocked;
  blocked.memory_dir = (blocker / "memory").string();
  auto third = this->agent()->session_blocking(workspace.path().string(), std::move(blocked));
  EXPECT_FALSE(third->parts().memory);
  EXPECT_FALSE(third->parts().config.memory);
  EXPECT_EQ(third->parts().init_warning,
            fmt::format("Failed to create file memory store: Failed to create memory directory: {}: Not a directory",
                        (blocker / "memory" / "items").string()));
}

// Asks for a queue, a memory directory and a session store on a thread without a runtime. Each of
// these needs to wait on the runtime; each is left out with its own warning, and the session is
// still built.
TEST_F(SessionConstruction, SkipsTheAsynchronousStepsOutsideTheRuntimeContext) {
  TempDir data;
  auto agent = make_agent(fmt::format("sessions_dir = \"{}\"", (data / "sessions").string()));
  SessionOptions options = SessionOptions{}.with_queue_config(SessionQueueConfig{});
  options.memory_dir = (data / "memory").string();
  std::string ws = workspace.path().string();
  log::LogCapture capture;
  AgentSessionPtr session;
  SessionOptions unchanged;
  std::thread outside([&] {
    session = agent->session_blocking(ws, std::move(options));
    // The blocking form for the options behaves the same way: it gives the options back without a
    // store and does not throw.
    unchanged = SessionOptions{}.with_file_session_store(data / "options-store");
  });
  outside.join();
  ASSERT_TRUE(session);
  for (const char* text : {"No async runtime available for queue creation — queue disabled",
                           "No async runtime available for file memory store — memory disabled",
                           "No async runtime for sessions_dir store — persistence disabled",
                           "No async runtime available for file session store — persistence disabled"})
    EXPECT_TRUE(capture.contains(log::Level::Warn, text)) << text;
  EXPECT_FALSE(session->parts().lane_queue);
  EXPECT_FALSE(session->parts().session_store);
  EXPECT_FALSE(session->parts().memory);
  // Of the skipped parts, the memory is the one whose reason is also kept as the session's init
  // warning.
  EXPECT_EQ(session->parts().init_warning, "No async runtime available for file memory store — memory disabled");
  EXPECT_FALSE(unchanged.session_store);
  EXPECT_FALSE(std::filesystem::exists(data / "sessions"));
}

TEST_F(SessionConstruction, BuildsTheDocumentParsersFromTheConfigurationUnlessTheOptionsGiveThem) {
  // Finds no text in any document. It is here so that the configuration's OCR section has a
  // provider to go with.
  class NoOcr final : public DocumentOcrProvider {
   public:
    std::string name() const override { return "none"; }
    std::optional<std::string> ocr_pdf(const std::filesystem::path&, const DefaultParserOcrConfig&) const override {
      return std::nullopt;
    }
  };
  auto parsers_of = [](const AgentSessionPtr& session) {
    return session->parts().tool_executor->services().document_parsers;
  };
  auto standard = parsers_of(open());
  ASSERT_TRUE(standard);
  ASSERT_EQ(standard->parsers().size(), 2u);
  // The default limit is 50 MiB, or 52428800 bytes. The configuration gives its limit in whole
  // mebibytes, so the 3 below must arrive as 3145728 bytes.
  EXPECT_EQ(standard->find_parser("a.pdf")->max_file_size(), 50u * 1048576);

  // The configuration's settings, the options' OCR provider.
  auto configured = make_agent("default_parser {\n  max_file_size_mb = 3\n  ocr {}\n}\n");
  SessionOptions with_ocr;
  with_ocr.ocr_provider = std::make_shared<NoOcr>();
  auto parsers = parsers_of(configured->session_blocking(workspace.path().string(), std::move(with_ocr)));
  // The raw pointer does not keep the parser alive; the registry held in the local variable does,
  // so it must stay in scope while the pointer is used.
  auto* parser = dynamic_cast<const DefaultParser*>(parsers->find_parser("a.pdf").get());
  ASSERT_NE(parser, nullptr);
  EXPECT_EQ(parser->max_file_size(), 3u * 1048576);
  EXPECT_TRUE(parser->config().ocr);
  auto disabled = make_agent("default_parser {\n  enabled = false\n}\n");
  // Disabling the default parser removes that one and leaves the other of the two standard
  // parsers.
  EXPECT_EQ(parsers_of(disabled->session_blocking(workspace.path().string(), {}))->parsers().size(), 1u);

  // A registry in the options is used as it is, by every session given it.
  auto given = std::make_shared<const DocumentParserRegistry>(DocumentParserRegistry::empty());
  SessionOptions first;
  first.document_parser_registry = given;
  SessionOptions second;
  second.document_parser_registry = given;
  EXPECT_EQ(parsers_of(open(std::move(first))), given);
  EXPECT_EQ(parsers_of(open(std::move(second))), given);
}

// Makes six steps of the construction go wrong in one session and checks the order of their
// warnings. None of them stops the session from opening. A step that is moved changes the order
// seen here, so the expected list has to follow the construction code.
TEST_F(SessionConstruction, WarnsInTheOrderOfItsSteps) {
  TempDir data;
  // A regular file, used wherever a directory is wanted. The session store, the queue and the
  // memory all try to create a directory below it, and the skill directory is the file itself, so
  // all four fail.
  auto blocker = data.write("a-file", "x");
  auto agent = make_agent(fmt::format("sessions_dir = \"{}\"", (blocker / "sessions").string()));
  // One byte over the cap of 262144, the smallest size that brings the warning.
  workspace.write("AGENTS.md", std::string(256 * 1024 + 1, 'x'));
  SessionQueueConfig queue;
  queue.storage_path = (blocker / "queue").string();
  SessionOptions options = SessionOptions{}.with_queue_config(queue);
  options.skill_dirs = {blocker.string()};
  options.memory_dir = (blocker / "memory").string();
  options.sandbox_config = SandboxConfig{};
  log::LogCapture capture;
  agent->session_blocking(workspace.path().string(), std::move(options));
  const std::vector<std::string> expected = {
      "AGENTS.md is larger than",
      "Failed to load session skill dir — skipping",
      "Failed to create file memory store: ",
      "Failed to create session lane queue: Failed to create storage directory: ",
      "sandbox_config is set but no sandbox_handle was provided",
      "Failed to create session store from sessions_dir: ",
  };
  std::vector<std::string> seen;
  // Walks through the warnings in the order they were logged and notes the expected start that
  // each one matches. Warnings that match none are passed over, but one that is missing, repeated
  // or out of place makes the two lists differ.
  for (const auto& text : capture.texts(log::Level::Warn))
    for (const auto& start : expected)
      if (text.starts_with(start)) seen.push_back(start);
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace uruz
