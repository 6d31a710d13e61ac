/*
 * Checks how a ToolContext settles its workspace, resolves paths under it and shares its members
 * with copies, then how the two result types report failure. The path tests build a real directory
 * first, since resolution depends on what exists on disk. Expected failures are caught as Error
 * and compared by exact message.
 */
#include "tools/tool_context.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "tools/tool.hpp"

namespace uruz {
namespace {

TEST(ToolContext, WorkspaceIsCanonicalWhenItCanBe) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directory_symlink(dir / "a", dir / "link");
  EXPECT_EQ(ToolContext(dir / "link").workspace, dir / "a");
  EXPECT_EQ(ToolContext(dir / "a" / ".." / "a").workspace, dir / "a");

  // "gone" is never created, so the path cannot be made canonical and is kept as written, ".."
  // included; the failure comes later, from resolve_path.
  auto gone = dir / "gone" / ".." / "x";
  ToolContext missing(gone);
  EXPECT_EQ(missing.workspace, gone);
  try {
    missing.resolve_path(".");
    ADD_FAILURE() << "resolved inside a missing workspace";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Failed to resolve path: No such file or directory");
  }
}

TEST(ToolContext, ResolvingGivesTheRuleTextsAsErrors) {
  testing::TempDir dir;
  dir.write("ws/in.txt", "x");
  ToolContext ctx(dir / "ws");
  EXPECT_EQ(ctx.resolve_path("in.txt"), dir / "ws" / "in.txt");
  // new.txt does not exist yet, which the write variant accepts.
  EXPECT_EQ(ctx.resolve_path_for_write("new.txt"), dir / "ws" / "new.txt");
  try {
    ctx.resolve_path_for_write("../x");
    ADD_FAILURE() << "escaped";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Path escapes workspace: ../x");
  }
}

TEST(ToolContext, CopiesShareTheirHandles) {
  ToolContext ctx("/tmp");
  ctx.inner_call_authorizer =
      std::make_shared<InnerCallAuthorizer>([](std::string, Json) -> asio::awaitable<void> { co_return; });
  ToolContext copy = ctx;
  // Comparing shared pointers proves that both contexts hold the same callable, not an equal one.
  EXPECT_EQ(copy.inner_call_authorizer, ctx.inner_call_authorizer);
  EXPECT_FALSE(copy.agent_event_tx);
  EXPECT_FALSE(copy.session_id);
}

TEST(ToolOutput, ErrorStaysFailedWithMetadata) {
  ToolOutput out = ToolOutput::error("bad");
  EXPECT_FALSE(out.success);
  EXPECT_FALSE(out.metadata);
  // with_metadata is called on an rvalue, so its result is assigned back to out; success must
  // still be false afterwards.
  out = std::move(out).with_metadata(Json{{"k", 1}});
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.metadata, (Json{{"k", 1}}));
  EXPECT_TRUE(ToolOutput::ok("fine").success);
  ToolResult r = ToolResult::error("t", "msg");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, "msg");
  EXPECT_TRUE(r.images.empty());
}

}  // namespace
}  // namespace uruz
