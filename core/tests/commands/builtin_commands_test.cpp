/*
 * Pins the exact texts and follow-up actions of the built-in slash commands, plus the grouping
 * done by count_mcp_servers. The command tests send a line through a CommandRegistry, which starts
 * with the built-ins registered, together with a CommandContext that holds the session figures as
 * plain values. The reply is a text and, for some commands, an action. Nothing here carries an
 * action out, so "Cleared 4 messages." merely reflects history_len.
 */
#include "commands/builtin_commands.hpp"

#include <array>

#include <gtest/gtest.h>

#include "commands/command_registry.hpp"

namespace uruz {
namespace {

// Values are chosen so that formatting shows in the replies: the 16-character id is cut to
// 01234567, and 0.01236 comes out as $0.0124, where truncation would give 0.0123. Tool names and
// MCP servers stay empty.
CommandContext context() {
  CommandContext ctx;
  ctx.session_id = "0123456789abcdef";
  ctx.workspace = "/work/project";
  ctx.model = "openai/gpt-4o";
  ctx.history_len = 4;
  ctx.total_tokens = 1234;
  ctx.total_cost = 0.01236;
  return ctx;
}

TEST(BuiltinCommands, ReplyWithTheirFixedTextsAndActions) {
  CommandRegistry registry;
  struct Case {
    std::string input;
    std::string text;
    std::optional<CommandAction> action;
  };
  // A blank argument makes /btw answer with its usage, and a /model argument without a provider
  // part does the same, so neither yields an action.
  for (const auto& [input, text, action] : std::array<Case, 11>{{
           {"/btw    ", "Usage: /btw <question>\nExample: /btw what file was that error in?", std::nullopt},
           {"/btw  where is main?  ", "", CommandAction::btw_query("where is main?")},
           {"/compact", "Compacting context... (4 messages, 1234 tokens)", CommandAction::compact()},
           {"/cost", "Session: 01234567\nModel:   openai/gpt-4o\nTokens:  1234\nCost:    $0.0124", std::nullopt},
           {"/model", "Current model: openai/gpt-4o", std::nullopt},
           {"/model openai/gpt-4o-mini", "Switching model to: openai/gpt-4o-mini",
            CommandAction::switch_model("openai/gpt-4o-mini")},
           {"/model gpt-4o", "Usage: /model provider/model (e.g., /model anthropic/claude-sonnet-4-20250514)",
            std::nullopt},
           {"/clear", "Cleared 4 messages.", CommandAction::clear_history()},
           {"/history", "Messages: 4\nTokens:   1234\nSession:  01234567", std::nullopt},
           {"/tools", "No tools registered.", std::nullopt},
           {"/mcp", "No MCP servers connected.", std::nullopt},
       }}) {
    auto out = registry.dispatch(input, context());
    ASSERT_TRUE(out) << input;
    EXPECT_EQ(out->text, text) << input;
    EXPECT_EQ(out->action, action) << input;
    EXPECT_EQ(out->has_action, action.has_value()) << input;
  }
}

// Gives tests a free choice of name and description, the two things /help prints; execute returns
// nothing of interest because only the listing matters.
class Named final : public SlashCommand {
 public:
  Named(std::string name, std::string description) : name_(std::move(name)), description_(std::move(description)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  CommandOutput execute(const std::string&, const CommandContext&) const override { return CommandOutput::plain(""); }

 private:
  std::string name_, description_;
};

TEST(BuiltinCommands, HelpListsEveryRegisteredCommandSortedByName) {
  CommandRegistry registry;
  const std::string builtins =
      "/btw \u2014 Ask a side question without affecting conversation history\n"
      "/clear \u2014 Clear conversation history\n"
      "/compact \u2014 Manually trigger context compaction\n"
      "/cost \u2014 Show token usage and estimated cost\n"
      "/help \u2014 List available commands\n"
      "/history \u2014 Show conversation stats\n"
      "/mcp \u2014 List connected MCP servers and their tools\n"
      "/model \u2014 Show or switch the current model\n"
      "/tools \u2014 List registered tools";
  EXPECT_EQ(registry.dispatch("/help", context())->text, builtins);
  EXPECT_EQ(registry.dispatch("/help anything", context())->text, builtins);

  // Commands added later and replacements show as they are now.
  registry.register_command(std::make_shared<Named>("deploy", "Ship the build"));
  // A built-in already has the name cost, so this replaces it: nine built-ins plus deploy and Zed
  // give eleven lines, not twelve.
  registry.register_command(std::make_shared<Named>("cost", "Spent so far"));
  registry.register_command(std::make_shared<Named>("Zed", "Capitals sort first"));
  auto out = registry.dispatch("/help", context());
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->has_action);
  EXPECT_EQ(out->text,
            "/Zed \u2014 Capitals sort first\n"
            "/btw \u2014 Ask a side question without affecting conversation history\n"
            "/clear \u2014 Clear conversation history\n"
            "/compact \u2014 Manually trigger context compaction\n"
            "/cost \u2014 Spent so far\n"
            "/deploy \u2014 Ship the build\n"
            "/help \u2014 List available commands\n"
            "/history \u2014 Show conversation stats\n"
            "/mcp \u2014 List connected MCP servers and their tools\n"
            "/model \u2014 Show or switch the current model\n"
            "/tools \u2014 List registered tools");
}

// The cut counts characters, not bytes. Nine é take 18 bytes in UTF-8 and eight of them, 16 bytes,
// are expected back; a cut at eight bytes would leave four.
TEST(BuiltinCommands, ShortIdsAreTheFirstEightCharactersOrTheWholeId) {
  CommandRegistry registry;
  auto ctx = context();
  ctx.total_tokens = 0;
  ctx.total_cost = 0.0;
  struct Case {
    std::string id, shown;
  };
  for (const auto& [id, shown] : std::array<Case, 3>{{{"abc", "abc"},
                                                      {"12345678", "12345678"},
                                                      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
                                                       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}}}) {
    ctx.session_id = id;
    EXPECT_EQ(registry.dispatch("/cost", ctx)->text,
              "Session: " + shown + "\nModel:   openai/gpt-4o\nTokens:  0\nCost:    $0.0000");
    EXPECT_EQ(registry.dispatch("/history", ctx)->text, "Messages: 4\nTokens:   0\nSession:  " + shown);
  }
}

// A name starting with mcp__ goes to the MCP section under its full name, the others to the
// builtin one. A section without entries loses its heading too, and names keep the order of the
// context: read stays before bash.
TEST(BuiltinCommands, ToolsListsBuiltinThenMcpSectionsWithoutATrailingBreak) {
  CommandRegistry registry;
  auto ctx = context();
  struct Case {
    std::vector<std::string> tools;
    std::string want;
  };
  for (const auto& [tools, want] : std::array<Case, 3>{{
           {{"read", "bash", "mcp__fs__list"},
            "Tools: 3 total\n\nBuiltin (2):\n  • read\n  • bash\n\nMCP (1):\n  • mcp__fs__list"},
           {{"mcp__fs__list", "mcp__git__log"}, "Tools: 2 total\n\nMCP (2):\n  • mcp__fs__list\n  • mcp__git__log"},
           {{"grep"}, "Tools: 1 total\n\nBuiltin (1):\n  • grep"},
       }}) {
    ctx.tool_names = tools;
    EXPECT_EQ(registry.dispatch("/tools", ctx)->text, want);
  }
}

// Tools are shown without their mcp__server__ prefix, and read, which has none, is left out of the
// count of three. fs gathers list and read_file although git's tool lies between them.
TEST(BuiltinCommands, McpListsEachServerWithItsToolsByBareName) {
  CommandRegistry registry;
  auto ctx = context();
  ctx.tool_names = {"read", "mcp__fs__list", "mcp__git__log", "mcp__fs__read_file"};
  // The context holds names and per-server counts as separate fields, so the counts are taken
  // again after each change of the names.
  ctx.mcp_servers = count_mcp_servers(ctx.tool_names);
  EXPECT_EQ(registry.dispatch("/mcp", ctx)->text,
            "MCP: 2 server(s), 3 tool(s)\n\n  fs (2 tools)\n    • list\n    • read_file\n  git (1 tools)\n    • log");

  // list before get shows that tools follow the order of the context, unlike the servers, which
  // are sorted.
  ctx.tool_names = {"read", "mcp__fs__list", "mcp__fs__get"};
  ctx.mcp_servers = count_mcp_servers(ctx.tool_names);
  EXPECT_EQ(registry.dispatch("/mcp", ctx)->text,
            "MCP: 1 server(s), 2 tool(s)\n\n  fs (2 tools)\n    • list\n    • get");
}

// A name counts when a second __ closes the server part. mcp__lonely has no such end and is
// skipped, as is read; mcp____bare has an empty server part, which still counts and sorts first.
TEST(CountMcpServers, CountsNamesWithAServerPartSortedByServer) {
  auto servers = count_mcp_servers({"read", "mcp__b__one", "mcp__b__two", "mcp__a__x", "mcp__lonely", "mcp____bare"});
  EXPECT_EQ(servers, (std::vector<McpServerTools>{{"", 1}, {"a", 1}, {"b", 2}}));
}

}  // namespace
}  // namespace uruz
