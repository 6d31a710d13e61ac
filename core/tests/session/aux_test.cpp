// The session's auxiliary calls on a session built by the agent: direct tool calls
// (outside the run's guard rails), hooks, tool names, history, slash commands,
// agent directories, MCP status and the queue calls of a session without a queue.
#include <gtest/gtest.h>

#include "../agent/loop_fakes.hpp"
#include "commands/command_registry.hpp"
#include "commands/slash_command.hpp"
#include "error.hpp"
#include "log.hpp"
#include "session/session_fixture.hpp"
#include "subagent/agent_definition.hpp"
#include "tools/executor.hpp"

namespace uruz {
namespace {

using testing::SessionFixture;
using testing::TempDir;
using Strings = std::vector<std::string>;

// Adds nothing to the base fixture; it only gives these tests a suite name of their own. The
// workspace and the open() and make_agent() helpers are inherited.
class SessionAuxiliary : public SessionFixture {};

// A failed direct call comes back as an ordinary result with exit code 1 and does not throw, so a
// caller has to look at the exit code.
TEST_F(SessionAuxiliary, AnUnknownToolIsAFailedResultUnderTheAskedName) {
  auto session = open();
  ToolCallResult result = runtime::block_on(session->tool("no_such_tool", Json::object()));
  EXPECT_EQ(result.name, "no_such_tool");
  EXPECT_EQ(result.output, "Unknown tool: no_such_tool");
  EXPECT_EQ(result.exit_code, 1);

  workspace.write("notes.txt", "alpha\n");
  // The path is relative and is resolved against the session's workspace.
  ToolCallResult read = runtime::block_on(session->tool("read", Json{{"file_path", "notes.txt"}}));
  EXPECT_EQ(read.name, "read");
  EXPECT_EQ(read.exit_code, 0);
  EXPECT_NE(read.output.find("alpha"), std::string::npos) << read.output;
}

// read_file returns one string for success and failure alike: a caller gets the error text where
// the content would be, with no exception to tell them apart.
TEST_F(SessionAuxiliary, ReadFileHandsBackTheToolsFailureTextAsItsResult) {
  auto session = open();
  workspace.write("notes/keep.txt", "kept\n");
  // A second temporary directory, so the absolute path into it lies outside the workspace.
  TempDir elsewhere;
  auto outside = elsewhere.write("outside.txt", "beyond the workspace\n");
  struct Case {
    std::string path;
    std::string prefix;
  };
  // Only the start of each text is compared. The doubled "Failed to resolve path: " in the first
  // case is the real wording: the same prefix is put on twice. For the directory, what follows the
  // colon is left open.
  const std::vector<Case> cases = {
      {"missing.txt", "Failed to resolve path: Failed to resolve path: "},
      {"notes", "Failed to read file " + (workspace / "notes").string() + ": "},
      // The read tool keeps to the workspace by its own path rule (the executor's
      // boundary check is not applied to a direct call).
      {outside.string(), "Failed to resolve path: Path escapes workspace: " + outside.string()},
  };
  for (const auto& c : cases) {
    std::string text = runtime::block_on(session->read_file(c.path));
    EXPECT_TRUE(text.starts_with(c.prefix)) << c.path << ": " << text;
  }
  EXPECT_NE(runtime::block_on(session->read_file("notes/keep.txt")).find("kept"), std::string::npos);
}

TEST(NonEmptyLines, SplitsAtLineFeedsAndDropsEmptyLines) {
  struct Case {
    std::string output;
    Strings lines;
  };
  // For "a.txt\r\n\nb.txt" the pieces are "a.txt\r", an empty one and "b.txt". The trailing
  // carriage return is dropped and so is the empty piece, leaving two lines. "\r\n" gives nothing
  // at all, so a line counts as empty once its carriage return is gone.
  const std::vector<Case> cases = {
      {"", {}},
      {"\n\n", {}},
      {"a.txt\r\n\nb.txt", {"a.txt", "b.txt"}},
      {"a.txt\n\nb.txt\r\n", {"a.txt", "b.txt"}},
      {"only", {"only"}},
      {"\r\n", {}},
      {"x\ry\n", {"x\ry"}},  // a carriage return inside a line stays
  };
  for (const auto& c : cases) EXPECT_EQ(non_empty_lines(c.output), c.lines) << c.output;
}

// The method passes on the tool's text lines without picking out the paths. Two matches therefore
// give three entries, the last being the count, and no match gives one entry with a message, so an
// empty list is not the sign of "nothing found".
TEST_F(SessionAuxiliary, GlobGivesTheNonEmptyLinesOfTheToolsOutput) {
  workspace.write("src/a.rs", "");
  workspace.write("src/b.rs", "");
  // The odd one out: the pattern has to leave this file out of both the list and the count.
  workspace.write("src/c.txt", "");
  auto session = open();
  // The tool lists the paths, an empty line and its count.
  EXPECT_EQ(runtime::block_on(session->glob("**/*.rs")), (Strings{"src/a.rs", "src/b.rs", "2 file(s) found"}));
  EXPECT_EQ(runtime::block_on(session->glob("**/*.none")), (Strings{"No files found matching pattern: **/*.none"}));
}

// A guard's refusal is thrown, whereas an unknown tool is reported in the result. Both read_file
// and the generic tool call let the exception through instead of turning it into text.
TEST_F(SessionAuxiliary, AGuardDenialIsAnInternalError) {
  auto session = open();
  // The guard is set on the session's own executor, so it holds for the calls that follow until
  // another guard takes its place.
  session->parts().tool_executor->set_guard(std::make_shared<testing::FixedChecker>(PermissionDecision::Deny));
  // Each name is the tool name expected in the error text, so the read_file entry is listed as
  // "read". The file "x" need not exist, because the guard refuses before the tool runs. The
  // lambdas capture the session by reference and must run while it is alive.
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"read", [&] { runtime::block_on(session->read_file("x")); }},
      {"bash", [&] { runtime::block_on(session->bash("true")); }},
      {"glob", [&] { runtime::block_on(session->glob("*")); }},
      {"grep", [&] { runtime::block_on(session->grep("x")); }},
      {"echo", [&] { runtime::block_on(session->tool("echo", Json::object())); }},
  };
  // ADD_FAILURE records the failure without leaving the loop, so one tool slipping past the guard
  // does not hide the results of the others.
  for (const auto& [name, call] : calls) {
    try {
      call();
      ADD_FAILURE() << name << " ran past the guard";
    } catch (const CodeError& error) {
      EXPECT_EQ(error.kind(), CodeError::Kind::Internal) << name;
      EXPECT_EQ(std::string(error.what()),
                fmt::format("Defense-in-depth: Tool '{}' is blocked by guard permission policy", name));
    }
  }
  // An ask decision does not stop a direct call.
  session->parts().tool_executor->set_guard(std::make_shared<testing::FixedChecker>(PermissionDecision::Ask));
  EXPECT_EQ(runtime::block_on(session->bash("echo through")), "through\n");
}

// The id is the key: registering "h1" a second time replaces the first hook, so the count stays at
// 1 and the hook handed back on removal is the later one, PostToolUse.
TEST_F(SessionAuxiliary, HooksAreCountedByIdAndUnknownIdsChangeNothing) {
  auto session = open();
  EXPECT_EQ(session->hook_count(), 0u);
  session->register_hook(Hook("h1", HookEventType::PreToolUse));
  session->register_hook(Hook("h1", HookEventType::PostToolUse));
  EXPECT_EQ(session->hook_count(), 1u);
  EXPECT_FALSE(session->unregister_hook("nope"));
  EXPECT_EQ(session->hook_count(), 1u);
  auto removed = session->unregister_hook("h1");
  // Stops the test here if nothing was removed, because the next line reads through the result.
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->event_type, HookEventType::PostToolUse);
  EXPECT_EQ(session->hook_count(), 0u);
}

// Neither list is cached for the caller: tool names have to be fetched again to see a later
// registration, and changing a returned history leaves the session's own untouched.
TEST_F(SessionAuxiliary, ToolNamesFollowTheRegistryAndHistoryIsACopy) {
  auto session = open();
  Strings names = session->tool_names();
  // Checks that these names are present and not that the list is exactly this, so an added
  // built-in tool does not break the test.
  for (const char* name : {"read", "write", "edit", "bash", "glob", "grep", "ls", "batch"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  // Registered on the executor after the session was opened; the second tool_names() call shows
  // it.
  session->parts().tool_executor->register_dynamic_tool(std::make_shared<testing::EchoTool>("late_tool"));
  names = session->tool_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "late_tool"), names.end());

  session->replace_history({Message::user("one"), Message::user("two")});
  auto copy = session->history();
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy[1].text(), "two");
  copy.clear();
  EXPECT_EQ(session->history().size(), 2u);
}

// Takes the name of the built-in help command, which is what makes it a replacement and not an
// addition.
class FixedReply final : public SlashCommand {
 public:
  std::string name() const override { return "help"; }
  std::string description() const override { return "Replaced help"; }
  // The arguments are what follows the command name: "/help me" arrives here as "me". Echoing them
  // shows that both the dispatch and the splitting worked.
  CommandOutput execute(const std::string& args, const CommandContext&) const override {
    return CommandOutput::plain("my own help: " + args);
  }
};

// send() answers a slash command from the registered command itself: its output becomes the
// result's text and no tool call is counted.
TEST_F(SessionAuxiliary, ARegisteredCommandReplacesABuiltIn) {
  auto session = open();
  session->register_command(std::make_shared<FixedReply>());
  AgentResult result = runtime::block_on(session->send("/help me"));
  EXPECT_EQ(result.text, "my own help: me");
  EXPECT_EQ(result.tool_calls_count, 0u);
}

TEST_F(SessionAuxiliary, RegisterAgentDirCountsTheDefinitionsItLoaded) {
  auto session = open();
  // A directory that does not exist counts as zero definitions and is not an error.
  EXPECT_EQ(session->register_agent_dir((workspace / "no-such-dir").string()), 0u);

  TempDir agents;
  agents.write("reviewer.md", "---\nname: reviewer\ndescription: Reviews code\n---\nYou review.");
  // Has no front matter, so it yields no definition. It is passed over without an exception, and
  // the count below is 1 for two files.
  agents.write("broken.md", "no front matter at all");
  // Has to exist before the directory is registered, since the log line is written during that
  // call.
  log::LogCapture capture;
  EXPECT_EQ(session->register_agent_dir(agents.path().string()), 1u);
  EXPECT_TRUE(
      capture.contains(log::Level::Info, "Dynamically registered agent session_id=" + session->parts().session_id +
                                             " agent=reviewer dir=" + agents.path().string()));
  // The definition's name comes from the front matter, and its prompt is the text after the
  // closing dashes.
  auto reviewer = session->parts().agent_registry->get("reviewer");
  ASSERT_TRUE(reviewer);
  EXPECT_EQ(reviewer->prompt, "You review.");
  // The built-in definitions are still there.
  EXPECT_TRUE(session->parts().agent_registry->get("explore"));
}

TEST_F(SessionAuxiliary, McpStatusListsAFailedServerWithItsError) {
  // The command "true" exits at once without answering, so the connection cannot be set up. The
  // failure does not stop the agent or the session from being created.
  auto agent = make_agent("mcp_servers {\n name = \"broken\"\n transport = \"stdio\"\n command = \"true\"\n}");
  auto session = agent->session_blocking(workspace.path().string());
  auto status = runtime::block_on(session->mcp_status());
  // The failed server keeps its entry. A caller sees the failure in the entry's fields and not by
  // the name being absent.
  ASSERT_EQ(status.size(), 1u);
  const McpServerStatus& broken = status.at("broken");
  EXPECT_FALSE(broken.connected);
  // Enabled reflects the configuration and connected the outcome, so a server can be enabled and
  // still not connected.
  EXPECT_TRUE(broken.enabled);
  EXPECT_EQ(broken.tool_count, 0u);
  ASSERT_TRUE(broken.error);
  EXPECT_FALSE(broken.error->empty());
}

// Counts its runs in a counter shared with the test. The command itself is given away as a
// unique_ptr, so the test could not ask it afterwards.
class CountingCommand final : public SessionCommand {
 public:
  explicit CountingCommand(std::shared_ptr<int> runs) : runs_(std::move(runs)) {}
  // The body of an asio awaitable runs only once it is awaited, so the counter goes up when the
  // command is really executed and not when the coroutine is created.
  asio::awaitable<Json> execute() override {
    ++*runs_;
    co_return Json("ran");
  }
  std::string command_type() const override { return "counting"; }

 private:
  std::shared_ptr<int> runs_;
};

// Without a queue, submitting work fails, while setting a handler and the query calls succeed and
// give empty or zero answers.
TEST_F(SessionAuxiliary, QueueCallsWithoutAQueueGiveFixedAnswers) {
  auto session = open();
  // The precondition for everything below: the default session has no lane queue.
  ASSERT_FALSE(session->parts().lane_queue);
  auto runs = std::make_shared<int>(0);
  // Turns the outcome of a call into text. The failure is expected to be a plain standard
  // exception, so CodeError is caught first and counts as a test failure; in the general handler
  // it would pass unnoticed. A call that does not throw gives "no error", which matches neither
  // expectation.
  auto submit_error = [&](const std::function<void()>& call) {
    try {
      call();
    } catch (const CodeError& error) {
      ADD_FAILURE() << "a CodeError: " << error.what();
      return std::string();
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(submit_error([&] {
              runtime::block_on(session->submit(SessionLane::Execute, std::make_unique<CountingCommand>(runs)));
            }),
            "No queue configured on this session");
  // A batch fails as a whole with the same text as a single command. Ownership of both commands
  // has been handed over by then, and neither has run.
  EXPECT_EQ(submit_error([&] {
              std::vector<std::unique_ptr<SessionCommand>> batch;
              batch.push_back(std::make_unique<CountingCommand>(runs));
              batch.push_back(std::make_unique<CountingCommand>(runs));
              runtime::block_on(session->submit_batch(SessionLane::Query, std::move(batch)));
            }),
            "No queue configured on this session");
  // Covers all three commands, the single one and the two of the batch, as they share the counter.
  EXPECT_EQ(*runs, 0) << "a command ran without a queue";

  // Accepted without an exception although there is no lane to apply it to. The calls after it
  // show no effect: no external task is pending, and completing one gives false.
  runtime::block_on(
      session->set_lane_handler(SessionLane::Execute, LaneHandlerConfig{TaskHandlerMode::External, 5000}));
  EXPECT_TRUE(runtime::block_on(session->pending_external_tasks()).empty());
  EXPECT_FALSE(runtime::block_on(session->complete_external_task("task-1", ExternalTaskResult{true, Json(1), {}})));
  SessionQueueStats stats = runtime::block_on(session->queue_stats());
  EXPECT_EQ(stats.total_pending, 0u);
  EXPECT_EQ(stats.total_active, 0u);
  EXPECT_EQ(stats.external_pending, 0u);
  EXPECT_TRUE(stats.lanes.empty());
  EXPECT_FALSE(runtime::block_on(session->queue_metrics()));
  EXPECT_TRUE(runtime::block_on(session->dead_letters()).empty());
}

}  // namespace
}  // namespace uruz
