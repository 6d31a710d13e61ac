/*
 * Runs slash commands against a fake session to show which actions run_command carries out itself.
 * The tests wait for the coroutine, then compare the reply with the state left in the session:
 * clearing, compacting and switching models change it, while a side question is only handed back
 * as an action. A failed compaction or refused model turns the reply into an error text without an
 * action; a cancelled compaction leaves as an exception.
 */
#include "commands/command_runner.hpp"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "commands/command_context.hpp"
#include "commands/command_registry.hpp"
#include "commands/fake_session.hpp"
#include "runtime/runtime.hpp"

namespace uruz {
namespace {

using testing::FakeSession;

// Registry and session live across calls of run, so a second command meets what the first one
// left.
struct Fixture {
  std::shared_ptr<CommandRegistry> registry = std::make_shared<CommandRegistry>();
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();

  std::optional<CommandOutput> run(std::string input) {
    return runtime::block_on(run_command(registry, session, std::move(input)));
  }
};

TEST(RunCommand, ClearEmptiesTheHistoryAndCountsWhatItRemoved) {
  Fixture f;
  f.session->history = {"a", "b", "c", "d"};
  auto out = f.run("/clear");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "Cleared 4 messages.");
  EXPECT_TRUE(f.session->history.empty());
  // The count is read anew for each run, and an empty history is no error.
  EXPECT_EQ(f.run("/clear")->text, "Cleared 0 messages.");
}

TEST(RunCommand, CompactRunsCompactionOrReportsItsFailure) {
  Fixture f;
  f.session->history.assign(40, "m");
  f.session->tokens = 900;
  auto out = f.run("/compact");
  // The reply keeps the figures from before compaction, 40 messages, although three remain
  // afterwards.
  EXPECT_EQ(out->text, "Compacting context... (40 messages, 900 tokens)");
  EXPECT_EQ(out->action, CommandAction::compact());
  EXPECT_EQ(f.session->compactions, 1);
  EXPECT_EQ(f.session->history.size(), 3u);

  f.session->compaction_fails = true;
  out = f.run("/compact");
  EXPECT_EQ(out->text, "Error: LLM error: summary request failed");
  EXPECT_FALSE(out->has_action);
  EXPECT_EQ(f.session->history.size(), 3u);
}

// A cancelled wait is not the command's failure: it goes on to whoever cancelled it.
TEST(RunCommand, CompactPassesACancelledWaitOnInsteadOfAnsweringWithIt) {
  Fixture f;
  f.session->compaction_cancelled = true;
  try {
    f.run("/compact");
    // Reached only when run returns normally, which would mean the cancellation was swallowed.
    ADD_FAILURE() << "a cancelled compaction became an answer";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

TEST(RunCommand, ModelSwitchesOnlyAfterTheSessionAcceptsTheModel) {
  Fixture f;
  auto out = f.run("/model anthropic/claude-sonnet-4-20250514");
  EXPECT_EQ(out->text, "Switching model to: anthropic/claude-sonnet-4-20250514");
  EXPECT_EQ(f.session->current_model, "anthropic/claude-sonnet-4-20250514");

  // The refusal replaces the switching text and drops the action, and the model set before stays.
  out = f.run("/model nowhere/nothing");
  EXPECT_EQ(out->text, "Error: Config error: provider 'nowhere' or model 'nothing' not found in config");
  EXPECT_FALSE(out->has_action);
  EXPECT_EQ(f.session->current_model, "anthropic/claude-sonnet-4-20250514");

  EXPECT_EQ(f.run("/model")->text, "Current model: anthropic/claude-sonnet-4-20250514");
}

TEST(RunCommand, LeavesSideQuestionsToTheCallerAndOrdinaryPromptsAlone) {
  Fixture f;
  f.session->history = {"a"};
  auto out = f.run("/btw why?");
  EXPECT_EQ(out->action, CommandAction::btw_query("why?"));
  EXPECT_EQ(f.session->history.size(), 1u);
  // Without a leading slash there is no output, so the caller can treat the line as a prompt.
  EXPECT_FALSE(f.run("what is /help"));
}

TEST(SnapshotContext, ReadsTheSessionAndCountsMcpServersOfItsTools) {
  FakeSession session;
  session.history = {"a", "b"};
  session.tokens = 77;
  session.cost = 0.5;
  session.tools = {"read", "mcp__b__one", "mcp__b__two", "mcp__a__x", "mcp__lonely"};
  auto ctx = snapshot_context(session);
  EXPECT_EQ(ctx.session_id, session.id);
  EXPECT_EQ(ctx.workspace, "/work/project");
  EXPECT_EQ(ctx.model, "openai/gpt-4o");
  EXPECT_EQ(ctx.history_len, 2u);
  EXPECT_EQ(ctx.total_tokens, 77u);
  EXPECT_EQ(ctx.total_cost, 0.5);
  EXPECT_EQ(ctx.tool_names, session.tools);
  // mcp__lonely stays in the tool names but counts for no server, as it lacks a second separator.
  EXPECT_EQ(ctx.mcp_servers, (std::vector<McpServerTools>{{"a", 1}, {"b", 2}}));
  // The JSON form carries the full session id and leaves mcp_servers out.
  EXPECT_EQ(
      to_text(context_fields_json(ctx)),
      R"({"session_id":"sess-0123456789","workspace":"/work/project","model":"openai/gpt-4o","history_len":2,)"
      R"("total_tokens":77,"total_cost":0.5,"tool_names":["read","mcp__b__one","mcp__b__two","mcp__a__x","mcp__lonely"]})");
}

}  // namespace
}  // namespace uruz
