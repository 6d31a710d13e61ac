/*
 * Runs a ToolExecutor over fake tools in a temporary workspace and checks what surrounds a tool
 * call: the guard's decision, the workspace boundary rule, the snapshot of the file, the path
 * metadata and the log lines. The fixture registers the fakes under the names of built-in tools;
 * `call` expects a result, `refusal` turns a thrown Error into text, and `ran_` shows whether a
 * tool body was reached. The last two tests use no fakes: each builds an executor with services of
 * its own and runs the bash that comes with it.
 */
#include "tools/executor.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_tool.hpp"
#include "log.hpp"
#include "temp_dir.hpp"

namespace uruz {
namespace {

namespace fs = std::filesystem;
using testing::FakeTool;

// Gives one fixed decision whatever tool and arguments it is asked about, and counts the questions
// so that a test can tell whether the guard was consulted.
class FixedGuard final : public PermissionChecker {
 public:
  explicit FixedGuard(PermissionDecision d) : decision_(d) {}
  PermissionDecision check(const std::string&, const Json&) const override {
    ++calls;
    return decision_;
  }
  // Mutable because `check` is const. It is a plain int, so it suits tests that make their calls
  // one after the other.
  mutable int calls = 0;

 private:
  PermissionDecision decision_;
};

// A workspace `ws` with a file, a subdirectory and a link pointing out of it, and an
// executor whose file tools record that they ran.
class Executor : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("ws/file.txt", "old content");
    dir_.write("ws/sub/inner.txt", "inner");
    dir_.write("outside/secret.txt", "secret");
    // By its spelling `leak` lies inside the workspace, but it resolves to a file outside. A check
    // that compared the spelling alone would let it pass.
    fs::create_symlink(dir_ / "outside/secret.txt", dir_ / "ws/leak");
    executor_ = std::make_shared<ToolExecutor>((dir_ / "ws").string());
    for (std::string name : {"read", "write", "edit", "patch", "ls", "grep", "glob", "bash", "web_fetch"}) {
      // A fake declares nothing about paths or about changing files, so the executor's rules can
      // reach it only through its name. That is why the fakes carry the names of the real tools.
      executor_->registry()->register_builtin(
          std::make_shared<FakeTool>(name, [this, name](const Json& args, const ToolContext&) {
            // The lambda holds its own copy of the name, which stays right after the loop has
            // moved on, and a plain `this`, so the registered tools must not be run once the
            // fixture is gone.
            ran_.push_back(name);
            // The arguments steer the fake: "fail" is looked at first and wins over "meta", and
            // with neither the tool answers "ran" without metadata.
            if (args.contains("fail")) return ToolOutput::error("tool failed");
            if (args.contains("meta")) return ToolOutput::ok("ran").with_metadata(args["meta"]);
            return ToolOutput::ok("ran");
          }));
    }
  }

  ToolContext ctx() const { return ToolContext(dir_ / "ws"); }

  // Blocks until the coroutine has ended. An Error is not caught here and fails the test, so this
  // is for calls that should give a result, a failed one with a nonzero exit code included.
  ToolResult call(const std::string& name, Json args) {
    return runtime::block_on(executor_->execute_with_context(name, std::move(args), ctx()));
  }

  // The error text of a call, or nullopt when it gave a result.
  std::optional<std::string> refusal(const std::string& name, Json args, std::optional<ToolContext> with = {}) {
    // Only a thrown Error counts as a refusal. A tool that runs and reports failure also gives
    // nullopt, so nullopt says nothing about the exit code.
    try {
      runtime::block_on(executor_->execute_with_context(name, std::move(args), with ? *with : ctx()));
      return std::nullopt;
    } catch (const Error& e) {
      return e.message();
    }
  }

  // Declared before the executor and therefore destroyed after it, so the executor never outlives
  // the directory it works in.
  testing::TempDir dir_;
  std::shared_ptr<ToolExecutor> executor_;
  // Names of the fakes whose bodies ran, in call order. A call stopped earlier leaves no entry.
  std::vector<std::string> ran_;
};

// A denied call must leave no trace of the later stages: no tool run, no snapshot and no log line.
// file.txt exists in the workspace, so a write that went on would have left a snapshot behind.
TEST_F(Executor, GuardDenyStopsTheCallBeforeAnythingHappens) {
  auto deny = std::make_shared<FixedGuard>(PermissionDecision::Deny);
  executor_->set_guard(deny);
  log::LogCapture logs;
  EXPECT_EQ(refusal("write", Json{{"file_path", "file.txt"}}),
            "Defense-in-depth: Tool 'write' is blocked by guard permission policy");
  EXPECT_EQ(deny->calls, 1);
  EXPECT_TRUE(ran_.empty());
  EXPECT_TRUE(executor_->file_history()->list_versions("file.txt").empty());
  EXPECT_TRUE(logs.lines().empty());
  // The direct path asks the guard too.
  EXPECT_THROW(runtime::block_on(executor_->execute("bash", Json::object())), Error);
}

// Ask does not hold a call back at this level: it runs just as under Allow. One call for each
// decision makes two entries in `ran_`.
TEST_F(Executor, GuardAskAndAllowLetTheCallRun) {
  for (auto decision : {PermissionDecision::Ask, PermissionDecision::Allow}) {
    executor_->set_guard(std::make_shared<FixedGuard>(decision));
    EXPECT_EQ(call("bash", Json{{"command", "ls"}}).exit_code, 0);
  }
  EXPECT_EQ(ran_.size(), 2u);
}

// A row without an error must run. The errors come in two forms: a violation when the path
// resolves outside the workspace, and a failed check when it cannot be resolved at all. Both quote
// the path as the caller spelled it, so the link appears as 'leak' and not as its target.
TEST_F(Executor, BoundaryRuleAppliesToFileToolsOnly) {
  std::string outside = (dir_ / "outside/secret.txt").string();
  std::string ws = (dir_ / "ws").string();
  struct Case {
    std::string tool;
    Json args;
    std::optional<std::string> error;
  };
  // A ".." behind a directory that does not exist cannot be resolved, so "newdir/../new.txt" is
  // refused although its spelling leads back into the workspace. "../newdir/new.txt" can be
  // judged, because the nearest directory that exists is the workspace's parent, and it counts as
  // an escape.
  const std::vector<Case> cases = {
      {"read", Json{{"file_path", "file.txt"}}, std::nullopt},
      {"read", Json{{"file_path", outside}},
       "Workspace boundary violation: tool 'read' path '" + outside + "' escapes workspace '" + ws + "'"},
      {"read", Json{{"file_path", "leak"}},
       "Workspace boundary violation: tool 'read' path 'leak' escapes workspace '" + ws + "'"},
      {"write", Json{{"file_path", "new.txt"}}, std::nullopt},
      {"write", Json{{"file_path", "sub/new.txt"}}, std::nullopt},
      // Directories that write makes are judged by the nearest one that exists.
      {"write", Json{{"file_path", "newdir/new.txt"}}, std::nullopt},
      {"write", Json{{"file_path", "sub/a/b/c/new.txt"}}, std::nullopt},
      {"write", Json{{"file_path", ws + "/newdir/new.txt"}}, std::nullopt},
      {"write", Json{{"file_path", "../newdir/new.txt"}},
       "Workspace boundary violation: tool 'write' path '../newdir/new.txt' escapes workspace '" + ws + "'"},
      {"write", Json{{"file_path", (dir_ / "outside/newdir/new.txt").string()}},
       "Workspace boundary violation: tool 'write' path '" + (dir_ / "outside/newdir/new.txt").string() +
           "' escapes workspace '" + ws + "'"},
      {"write", Json{{"file_path", "leak/newdir/new.txt"}},
       "Workspace boundary violation: tool 'write' path 'leak/newdir/new.txt' escapes workspace '" + ws + "'"},
      {"write", Json{{"file_path", "newdir/../../new.txt"}},
       "Workspace boundary check failed: cannot resolve path 'newdir/../../new.txt' for tool 'write'"},
      {"write", Json{{"file_path", "newdir/../new.txt"}},
       "Workspace boundary check failed: cannot resolve path 'newdir/../new.txt' for tool 'write'"},
      {"edit", Json{{"file_path", "../outside/secret.txt"}},
       "Workspace boundary violation: tool 'edit' path '../outside/secret.txt' escapes workspace '" + ws + "'"},
      {"patch", Json{{"file_path", "../new.txt"}},
       "Workspace boundary violation: tool 'patch' path '../new.txt' escapes workspace '" + ws + "'"},
      {"ls", Json{{"path", ".."}}, "Workspace boundary violation: tool 'ls' path '..' escapes workspace '" + ws + "'"},
      {"grep", Json{{"path", "/"}},
       "Workspace boundary violation: tool 'grep' path '/' escapes workspace '" + ws + "'"},
      {"glob", Json{{"path", "sub"}}, std::nullopt},
      // The argument the tool does not use is not checked; a missing or non-text
      // argument is left to the tool.
      {"ls", Json{{"file_path", "/"}}, std::nullopt},
      {"read", Json{{"file_path", 5}}, std::nullopt},
      {"read", Json::object(), std::nullopt},
      {"bash", Json{{"file_path", "/"}, {"path", "/"}}, std::nullopt},
      {"web_fetch", Json{{"path", "/"}}, std::nullopt},
  };
  // The fake write creates nothing, so `newdir` is still missing for each later row that depends
  // on it and the order of the rows does not matter.
  for (const auto& c : cases) {
    // The rows share one fixture, so runs of earlier rows would be counted without this.
    ran_.clear();
    EXPECT_EQ(refusal(c.tool, c.args), c.error) << c.tool << " " << c.args.dump();
    // Zero runs for a refused row shows that the rule acts before the tool body and not after it.
    EXPECT_EQ(ran_.size(), c.error ? 0u : 1u) << c.tool << " " << c.args.dump();
  }
}

// The workspace that counts is the one in the context. The executor's own `ws` exists, yet the
// call is refused because `gone` does not, and the system's reason is appended to the message.
TEST_F(Executor, BoundaryRuleNeedsAWorkspaceThatResolves) {
  ToolContext gone(dir_ / "gone");
  EXPECT_EQ(refusal("read", Json{{"file_path", "x"}}, gone),
            "Workspace boundary check failed: cannot canonicalize workspace '" + (dir_ / "gone").string() +
                "': No such file or directory");
}

// The same outside path that `execute_with_context` refuses reaches the tool through `execute`.
// The boundary rule is not part of the direct path, while the guard is asked on both.
TEST_F(Executor, DirectCallsSkipTheBoundaryRule) {
  auto result =
      runtime::block_on(executor_->execute("read", Json{{"file_path", (dir_ / "outside/secret.txt").string()}}));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(ran_, std::vector<std::string>{"read"});
}

TEST_F(Executor, SnapshotsKeepTheContentBeforeFileChangingCalls) {
  // A file of the same name in the process's working directory is never read.
  fs::path cwd_file = fs::current_path() / "executor-snapshot-probe.txt";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the calls below could look at it.
  std::ofstream(cwd_file) << "from the working directory";
  fs::path abs = dir_ / "ws/sub/inner.txt";

  call("edit", Json{{"file_path", "file.txt"}});
  call("write", Json{{"file_path", "brand-new.txt"}});
  call("patch", Json{{"file_path", abs.string()}});
  call("patch", Json{{"file_path", "sub/inner.txt"}});
  call("write", Json{{"file_path", "executor-snapshot-probe.txt"}});
  // This read and the call with a number for a path both run but take no snapshot, so seven calls
  // leave five snapshots.
  call("read", Json{{"file_path", "file.txt"}});
  call("write", Json{{"file_path", 3}});
  // Removed before the checks, because a failing ASSERT returns from the test at once and would
  // leave the file in the working directory.
  fs::remove(cwd_file);

  auto& history = *executor_->file_history();
  struct Case {
    std::string key;
    std::vector<uint64_t> sizes;
    std::string tool;
  };
  // Sizes are in bytes: "old content" is 11 and "inner" is 5. A file that does not exist yet is
  // kept as empty content of size 0. The probe must show 0 as well; taken from the working
  // directory it would be 26. The absolute and the relative spelling of inner.txt have separate
  // histories, one version each.
  for (const auto& c : std::array<Case, 5>{{
           {"file.txt", {11}, "edit"},
           {"brand-new.txt", {0}, "write"},
           {abs.string(), {5}, "patch"},
           {"sub/inner.txt", {5}, "patch"},
           {"executor-snapshot-probe.txt", {0}, "write"},
       }}) {
    auto versions = history.list_versions(c.key);
    // Stops the test when the counts differ, since the loop below uses the position of a version
    // as an index into `c.sizes`.
    ASSERT_EQ(versions.size(), c.sizes.size()) << c.key;
    for (size_t i = 0; i < versions.size(); ++i) {
      EXPECT_EQ(versions[i].size, c.sizes[i]) << c.key;
      EXPECT_EQ(versions[i].tool_name, c.tool) << c.key;
    }
  }
  EXPECT_EQ(ran_.size(), 7u);
}

TEST_F(Executor, UnreadableFileIsNotSnapshottedButTheCallGoesOn) {
  // The length is passed because the content holds a NUL, at which a plain C string would end. The
  // first byte, FF, occurs in no UTF-8 text.
  dir_.write("ws/binary.dat", std::string("\xFF\xFE\x00\x01", 4));
  log::LogCapture logs;
  EXPECT_EQ(call("write", Json{{"file_path", "binary.dat"}}).exit_code, 0);
  EXPECT_TRUE(executor_->file_history()->list_versions("binary.dat").empty());
  auto warnings = logs.texts(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  // Only the start is compared, so the test does not depend on the wording of the reason after the
  // colon.
  EXPECT_TRUE(warnings[0].starts_with("Failed to capture snapshot for binary.dat: ")) << warnings[0];
}

TEST_F(Executor, FilePathMetadataIsAddedEvenWhenTheToolFails) {
  auto failed = call("write", Json{{"file_path", "file.txt"}, {"fail", true}});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.output, "tool failed");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(failed.metadata, (Json{{"file_path", "file.txt"}}));

  // The tool sets a "file_path" of "x" itself. The argument's path replaces it, while the other
  // key, "replacements", stays.
  auto replaced = call("edit", Json{{"file_path", "file.txt"}, {"meta", {{"file_path", "x"}, {"replacements", 2}}}});
  EXPECT_EQ(replaced.metadata, (Json{{"file_path", "file.txt"}, {"replacements", 2}}));

  // A tool that does not change files gets no path added, so its result stays without metadata.
  auto read = call("read", Json{{"file_path", "file.txt"}});
  EXPECT_FALSE(read.metadata);
}

// At info level a call shows its tool and exit code but not its arguments, which appear in the
// debug line. When a tool throws, the executor logs an error and the exception still reaches the
// caller.
TEST_F(Executor, LogsArgumentsAtDebugAndTheOutcomeAtInfo) {
  // The return type is written out because the body only throws. Deduced, it would be void, and
  // the lambda would not fit FakeTool::Body.
  executor_->registry()->register_tool(std::make_shared<FakeTool>(
      "broken", [](const Json&, const ToolContext&) -> ToolOutput { throw Error("cannot start"); }));
  log::LogCapture logs;
  call("bash", Json{{"command", "echo secret"}});
  EXPECT_TRUE(logs.contains(log::Level::Debug, R"(Executing tool: bash with args: {"command":"echo secret"})"));
  EXPECT_FALSE(logs.contains(log::Level::Info, "Executing tool"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Tool bash completed with exit_code=0"));

  EXPECT_EQ(refusal("broken", Json::object()), "cannot start");
  EXPECT_TRUE(logs.contains(log::Level::Error, "Tool broken failed: cannot start"));
}

// `call` catches nothing, so the test also shows that no exception left the executor: an unknown
// name comes back as exit code 1 with a message for output.
TEST_F(Executor, UnknownToolIsAResultNotAnError) {
  auto result = call("nope", Json::object());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output, "Unknown tool: nope");
}

// Records the commands handed to it, in order.
class RecordingSandbox final : public BashSandbox {
 public:
  asio::awaitable<SandboxOutput> exec_command(std::string command, std::string) override {
    // Guards `seen` on whichever thread runs the coroutine. The body awaits nothing, so the lock
    // is not held across a suspension.
    std::lock_guard lock(mutex);
    seen.push_back(std::move(command));
    // A fixed answer that running these commands in a shell would not give, so the output alone
    // tells that the sandbox was used.
    co_return SandboxOutput{"sandboxed", "", 0};
  }
  std::mutex mutex;
  std::vector<std::string> seen;
};

// What the executor is made with reaches the built-in bash however it is called: by
// name with the registry's context, with a context of the caller's, inside a batch.
TEST(ToolExecutorServices, BashRunsInTheSandboxItWasRegisteredWith) {
  testing::TempDir dir;
  auto sandbox = std::make_shared<RecordingSandbox>();
  ToolServices services;
  services.sandbox = sandbox;
  auto executor = std::make_shared<ToolExecutor>(dir.path().string(), services);
  EXPECT_EQ(runtime::block_on(executor->execute("bash", Json{{"command", "one"}})).output, "sandboxed");
  EXPECT_EQ(runtime::block_on(executor->execute_with_context("bash", Json{{"command", "two"}}, ToolContext(dir.path())))
                .output,
            "sandboxed");
  // The batch carries the tool's name and arguments as data and starts bash itself. If it used a
  // bash made elsewhere, "three" would be missing from the sandbox's record.
  Json batch{{"invocations", Json::array({Json{{"tool", "bash"}, {"args", {{"command", "three"}}}}})}};
  runtime::block_on(executor->execute_with_context("batch", batch, ToolContext(dir.path())));
  std::lock_guard lock(sandbox->mutex);
  EXPECT_EQ(sandbox->seen, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_FALSE(fs::exists(dir / "one"));
}

// With no sandbox in the services, bash runs the command in a local shell, which expands the
// variable from the map given here. The newline in the expected text comes from echo.
TEST(ToolExecutorServices, LocalCommandsGetTheRegisteredEnvironment) {
  testing::TempDir dir;
  ToolServices services;
  services.command_env = std::make_shared<EnvMap>(EnvMap{{"URUZ_SERVICE_VAR", "given"}});
  auto executor = std::make_shared<ToolExecutor>(dir.path().string(), services);
  EXPECT_EQ(runtime::block_on(executor->execute("bash", Json{{"command", "echo $URUZ_SERVICE_VAR"}})).output,
            "given\n");
  // Compares the pointers and not the maps: the executor keeps the very object it was given.
  EXPECT_EQ(executor->services().command_env, services.command_env);
}

}  // namespace
}  // namespace uruz
