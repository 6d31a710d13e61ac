/*
 * Runs the batch tool through a real ToolExecutor and checks the single text it joins from its
 * inner calls. Most tests hand a list of invocations to the fixture's helper, which blocks until
 * the whole batch has ended. The inner calls are real tools acting on a temporary workspace, so
 * files and processes left on disk or running serve as evidence beside the returned output. The
 * last test leaves batches aside and checks which tools a new executor holds and that they are
 * freed with it.
 */
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "../fake_tool.hpp"
#include "../temp_dir.hpp"
#include "llm/message.hpp"
#include "process_probe.hpp"
#include "runtime/time.hpp"
#include "tools/builtin/batch.hpp"
#include "tools/executor.hpp"

namespace uruz {
namespace {

namespace fs = std::filesystem;

class BatchToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("ws/README.md", "hello\n");
    // Sits beside ws, not in it: the file exists, so a refusal to read it comes from the workspace
    // boundary and not from a missing file.
    dir_.write("outside.txt", "secret\n");
    executor_ = std::make_shared<ToolExecutor>((dir_ / "ws").string());
  }
  ToolResult batch(Json invocations) {
    return runtime::block_on(executor_->execute_with_context("batch", Json{{"invocations", std::move(invocations)}},
                                                             ToolContext(dir_ / "ws")));
  }
  testing::TempDir dir_;
  std::shared_ptr<ToolExecutor> executor_;
};

TEST_F(BatchToolTest, SectionsFollowTheListOrder) {
  // The first call sleeps for a second while the others have little to do, so sections written in
  // order of completion would come out differently. A failed call fills its own section with an
  // ERROR line and the rest still run, but one failure is enough to make the exit code 1. The last
  // entry has no args at all and fails in the read tool's own parameter check.
  ToolResult r = batch(Json::array({
      Json{{"tool", "bash"}, {"args", {{"command", "sleep 1; echo slow"}}}},
      Json{{"tool", "read"}, {"args", {{"file_path", "README.md"}}}},
      Json{{"tool", "nope"}, {"args", Json::object()}},
      Json{{"args", Json::object()}},
      Json{{"tool", "read"}},
  }));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output,
            "--- [1: bash] ---\nslow\n\n"
            "--- [2: read] ---\n     1\thello\n\n"
            "--- [3: nope] ---\nERROR: Unknown tool: nope\n\n"
            "--- [4: ] ---\nERROR: tool name is required\n\n"
            "--- [5: read] ---\nERROR: file_path parameter is required\n\n");
}

TEST_F(BatchToolTest, InnerCallsRunTogether) {
  // Each command waits for the other's mark: they finish only when run at once.
  std::string a = (dir_ / "ws/a").string(), b = (dir_ / "ws/b").string();
  // The time-out, in milliseconds, bounds the loop: if the calls ran one after the other, the
  // first would wait for a mark nobody makes, and the test would fail after a minute instead of
  // hanging.
  auto waits_for = [](const std::string& mine, const std::string& other, const std::string& word) {
    return Json{{"tool", "bash"},
                {"args",
                 {{"command", "touch " + mine + "; while [ ! -f " + other + " ]; do sleep 0.05; done; echo " + word},
                  {"timeout", 60000}}}};
  };
  ToolResult r = batch(Json::array({waits_for(a, b, "one"), waits_for(b, a, "two")}));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "--- [1: bash] ---\none\n\n--- [2: bash] ---\ntwo\n\n");
}

TEST_F(BatchToolTest, RefusalsAndChecks) {
  std::string marker = (dir_ / "ws/ran").string();
  // The allowed bash call stands before the nested batch on purpose: the missing marker shows that
  // the list is checked as a whole before any call starts.
  ToolResult nested = batch(Json::array({Json{{"tool", "bash"}, {"args", {{"command", "touch " + marker}}}},
                                         Json{{"tool", "batch"}, {"args", Json::object()}}}));
  EXPECT_EQ(nested.output, "nested batch calls are not allowed");
  EXPECT_FALSE(fs::exists(marker));

  EXPECT_EQ(batch(Json::array()).output, "invocations array must not be empty");
  // Goes to the executor directly because the helper always adds the invocations key, and here it
  // must be absent.
  EXPECT_EQ(runtime::block_on(executor_->execute("batch", Json::object())).output, "invocations parameter is required");

  std::string outside = (dir_ / "outside.txt").string();
  ToolResult boundary = batch(Json::array({Json{{"tool", "read"}, {"args", {{"file_path", outside}}}}}));
  EXPECT_EQ(boundary.output, "--- [1: read] ---\nERROR: Workspace boundary violation: tool 'read' path '" + outside +
                                 "' escapes workspace '" + (dir_ / "ws").string() + "'\n\n");
}

TEST_F(BatchToolTest, FileChangesInsideABatchAreSnapshotted) {
  ToolResult r =
      batch(Json::array({Json{{"tool", "write"}, {"args", {{"file_path", "README.md"}, {"content", "new"}}}}}));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  auto versions = executor_->file_history()->list_versions("README.md");
  ASSERT_EQ(versions.size(), 1u);
  // Six bytes is the size of the old "hello\n", not of the three-byte "new": the snapshot keeps
  // the content from before the write.
  EXPECT_EQ(versions[0].size, 6u);
}

TEST_F(BatchToolTest, TheAuthorizerOfTheContextDecidesEachInnerCall) {
  ToolContext ctx(dir_ / "ws");
  // A refusal is an exception, whose text becomes that call's section; returning normally lets the
  // call go on. The co_return is what makes the lambda a coroutine.
  ctx.inner_call_authorizer =
      std::make_shared<InnerCallAuthorizer>([](std::string name, Json) -> asio::awaitable<void> {
        if (name == "bash") throw Error("bash needs confirmation");
        co_return;
      });
  ToolResult r = runtime::block_on(executor_->execute_with_context(
      "batch",
      Json{{"invocations", Json::array({Json{{"tool", "bash"}, {"args", {{"command", "echo hi"}}}},
                                        Json{{"tool", "read"}, {"args", {{"file_path", "README.md"}}}}})}},
      ctx));
  EXPECT_EQ(r.output, "--- [1: bash] ---\nERROR: bash needs confirmation\n\n--- [2: read] ---\n     1\thello\n\n");
}

TEST_F(BatchToolTest, ADroppedBatchCancelsItsCalls) {
  std::string pid_file = (dir_ / "ws/pid").string();
  auto race = [&]() -> asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    Json args{{"invocations", Json::array({Json{{"tool", "bash"},
                                                {"args", {{"command", "echo $$ > " + pid_file + "; sleep 100"}}}}})}};
    auto call = executor_->execute_with_context("batch", args, ToolContext(dir_ / "ws"));
    auto timer = runtime::sleep(std::chrono::milliseconds(1500));
    // The operator waits for whichever ends first and cancels the other. The command sleeps for
    // 100 seconds, so the timer wins, after leaving the shell 1.5 seconds to write its pid.
    co_await (std::move(call) || std::move(timer));
  };
  runtime::block_on(race());
  pid_t shell = std::stoi(testing::read_file(pid_file));
  EXPECT_TRUE(testing::becomes_gone(shell));
}

TEST(BuiltinTools, ANewExecutorHoldsThemInOrderAndFreesThem) {
  // Declared outside the block so that it outlives the executor, and weak so that it does not
  // itself keep the registry alive.
  std::weak_ptr<ToolRegistry> registry;
  {
    auto executor = std::make_shared<ToolExecutor>("/tmp");
    std::vector<std::string> names;
    for (const auto& d : executor->registry()->definitions()) names.push_back(d.name);
    EXPECT_EQ(names, (std::vector<std::string>{"read", "write", "edit", "patch", "bash", "grep", "glob", "ls",
                                               "web_fetch", "web_search", "git_worktree", "batch"}));
    registry = executor->registry();
    // Built-in names cannot be taken over.
    executor->register_dynamic_tool(testing::answering("bash", "impostor"));
    EXPECT_NE(executor->registry()->get("bash")->description(), "a test tool");
  }
  // The batch tool holds the registry weakly: dropping the executor frees both.
  EXPECT_TRUE(registry.expired());
}

}  // namespace
}  // namespace uruz
