/*
 * Turns a context snapshot and an argument string into the reply of each built-in command.
 * Commands that only report give plain text; those that would change the session or ask the model
 * give an action instead, since the context is read-only here. `builtin_commands` makes the set
 * that the registry installs, and `help` reaches back to that registry through the lister it is
 * given.
 */
#include "commands/builtin_commands.hpp"

#include <fmt/format.h>

#include "text/unicode_space.hpp"

namespace uruz {

namespace {
// Must agree with the prefix in `count_mcp_servers`; otherwise the servers counted there would not
// match the tools sorted and listed here.
constexpr std::string_view kMcpPrefix = "mcp__";

// Removes trailing white space in place.
void trim_end(std::string& text) { text.resize(text::trim_space_end(text).size()); }
}  // namespace

std::string short_session_id(const std::string& session_id) { return std::string(text::first_chars(session_id, 8)); }

std::string HelpCommand::name() const { return "help"; }
std::string HelpCommand::description() const { return "List available commands"; }
CommandOutput HelpCommand::execute(const std::string&, const CommandContext&) const {
  std::string text;
  for (const auto& listing : list_commands_()) {
    // The line break goes before each entry but the first, so the text has none at its end.
    if (!text.empty()) text += '\n';
    text += fmt::format("/{} \u2014 {}", listing.name, listing.description);
  }
  return CommandOutput::plain(std::move(text));
}

std::string BtwCommand::name() const { return "btw"; }
std::string BtwCommand::description() const { return "Ask a side question without affecting conversation history"; }
std::optional<std::string> BtwCommand::usage() const { return "/btw <question>"; }
// Trims the arguments itself, so a blank question gets the usage text even when `execute` is
// called without going through the registry's dispatch. A real question travels only in the
// action's payload, with the visible text left empty.
CommandOutput BtwCommand::execute(const std::string& args, const CommandContext&) const {
  auto question = text::trim_space(args);
  if (question.empty())
    return CommandOutput::plain("Usage: /btw <question>\nExample: /btw what file was that error in?");
  return CommandOutput::with_action("", CommandAction::btw_query(std::string(question)));
}

std::string CompactCommand::name() const { return "compact"; }
std::string CompactCommand::description() const { return "Manually trigger context compaction"; }
// The figures come from the snapshot, so they give the size before compaction; nothing has been
// compacted when this text is made.
CommandOutput CompactCommand::execute(const std::string&, const CommandContext& ctx) const {
  return CommandOutput::with_action(
      fmt::format("Compacting context... ({} messages, {} tokens)", ctx.history_len, ctx.total_tokens),
      CommandAction::compact());
}

std::string CostCommand::name() const { return "cost"; }
std::string CostCommand::description() const { return "Show token usage and estimated cost"; }
// The cost is rounded to four decimals, so 0.01234 shows as $0.0123. The labels are padded by hand
// to line the values up.
CommandOutput CostCommand::execute(const std::string&, const CommandContext& ctx) const {
  return CommandOutput::plain(fmt::format("Session: {}\nModel:   {}\nTokens:  {}\nCost:    ${:.4f}",
                                          short_session_id(ctx.session_id), ctx.model, ctx.total_tokens,
                                          ctx.total_cost));
}

std::string ModelCommand::name() const { return "model"; }
std::string ModelCommand::description() const { return "Show or switch the current model"; }
std::optional<std::string> ModelCommand::usage() const { return "/model [provider/model]"; }
// No argument shows the current model, an argument with a slash asks for a switch, and anything
// else gets the usage text. The slash is the only check made here: "a/b" is passed on unchanged,
// while "b" alone is not.
CommandOutput ModelCommand::execute(const std::string& args, const CommandContext& ctx) const {
  if (args.empty()) return CommandOutput::plain(fmt::format("Current model: {}", ctx.model));
  if (args.find('/') != std::string::npos)
    return CommandOutput::with_action(fmt::format("Switching model to: {}", args), CommandAction::switch_model(args));
  return CommandOutput::plain("Usage: /model provider/model (e.g., /model anthropic/claude-sonnet-4-20250514)");
}

std::string ClearCommand::name() const { return "clear"; }
std::string ClearCommand::description() const { return "Clear conversation history"; }
// The count is what the history held at the snapshot; the clearing itself is left to the action.
CommandOutput ClearCommand::execute(const std::string&, const CommandContext& ctx) const {
  return CommandOutput::with_action(fmt::format("Cleared {} messages.", ctx.history_len),
                                    CommandAction::clear_history());
}

std::string HistoryCommand::name() const { return "history"; }
std::string HistoryCommand::description() const { return "Show conversation stats"; }
CommandOutput HistoryCommand::execute(const std::string&, const CommandContext& ctx) const {
  return CommandOutput::plain(fmt::format("Messages: {}\nTokens:   {}\nSession:  {}", ctx.history_len, ctx.total_tokens,
                                          short_session_id(ctx.session_id)));
}

std::string ToolsCommand::name() const { return "tools"; }
std::string ToolsCommand::description() const { return "List registered tools"; }
CommandOutput ToolsCommand::execute(const std::string&, const CommandContext& ctx) const {
  if (ctx.tool_names.empty()) return CommandOutput::plain("No tools registered.");
  // Both lists hold views into `ctx.tool_names`, which outlives them, so no name is copied before
  // it is formatted.
  std::vector<std::string_view> builtin;
  std::vector<std::string_view> mcp;
  // The conditional picks one of the two vectors by reference, so the name lands in the real list.
  // "mcp__git__log" goes to `mcp`, "read" to `builtin`.
  for (const auto& name : ctx.tool_names) (name.starts_with(kMcpPrefix) ? mcp : builtin).push_back(name);
  auto text = fmt::format("Tools: {} total\n", ctx.tool_names.size());
  auto section = [&text](std::string_view title, const std::vector<std::string_view>& names) {
    // An empty group leaves out its heading too, so a session with only built-in tools shows no
    // MCP section.
    if (names.empty()) return;
    text += fmt::format("\n{} ({}):\n", title, names.size());
    for (auto name : names) text += fmt::format("  • {}\n", name);
  };
  section("Builtin", builtin);
  section("MCP", mcp);
  // Each tool line ends in a line break; this drops the one after the last.
  trim_end(text);
  return CommandOutput::plain(std::move(text));
}

std::string McpCommand::name() const { return "mcp"; }
std::string McpCommand::description() const { return "List connected MCP servers and their tools"; }
CommandOutput McpCommand::execute(const std::string&, const CommandContext& ctx) const {
  if (ctx.mcp_servers.empty()) return CommandOutput::plain("No MCP servers connected.");
  // Sums the counts per server, so a tool name with the prefix but no second "__" is not part of
  // the total, though `tools` still lists it under MCP.
  uint64_t total = 0;
  for (const auto& server : ctx.mcp_servers) total += server.tool_count;
  auto text = fmt::format("MCP: {} server(s), {} tool(s)\n", ctx.mcp_servers.size(), total);
  for (const auto& server : ctx.mcp_servers) {
    text += fmt::format("\n  {} ({} tools)", server.name, server.tool_count);
    // For the server "git" the prefix is "mcp__git__", ten characters, so "mcp__git__log" is
    // listed as "log". The closing "__" keeps a server "git" from taking the tools of "github".
    auto prefix = fmt::format("{}{}__", kMcpPrefix, server.name);
    for (const auto& name : ctx.tool_names)
      if (name.starts_with(prefix)) text += fmt::format("\n    • {}", std::string_view(name).substr(prefix.size()));
  }
  return CommandOutput::plain(std::move(text));
}

// Makes new objects on each call. A new built-in command has to be added here for the registry's
// constructor to install it.
std::vector<std::shared_ptr<SlashCommand>> builtin_commands(HelpCommand::Lister list_commands) {
  return {std::make_shared<HelpCommand>(std::move(list_commands)),
          std::make_shared<BtwCommand>(),
          std::make_shared<CompactCommand>(),
          std::make_shared<CostCommand>(),
          std::make_shared<ModelCommand>(),
          std::make_shared<ClearCommand>(),
          std::make_shared<HistoryCommand>(),
          std::make_shared<ToolsCommand>(),
          std::make_shared<McpCommand>()};
}

}  // namespace uruz
