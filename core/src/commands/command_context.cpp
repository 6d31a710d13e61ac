/*
 * Builds the snapshot a command works from by asking the session for each value, and derives the
 * MCP servers from the tool names alone. The same snapshot can be written out as JSON, without the
 * derived servers.
 */
#include "commands/command_context.hpp"

#include <map>

#include "commands/command_session.hpp"

namespace uruz {

std::vector<McpServerTools> count_mcp_servers(const std::vector<std::string>& tool_names) {
  constexpr std::string_view kPrefix = "mcp__";
  // The map both groups the tools and gives the servers their sorted order.
  std::map<std::string, uint64_t> counts;
  for (const auto& name : tool_names) {
    std::string_view view(name);
    if (!view.starts_with(kPrefix)) continue;
    auto rest = view.substr(kPrefix.size());
    // Cuts at the first "__": "mcp__git__log" leaves "git__log", so the server is "git", and
    // "mcp__git__a__b" counts for "git" too.
    auto sep = rest.find("__");
    if (sep == std::string_view::npos) continue;
    ++counts[std::string(rest.substr(0, sep))];
  }
  std::vector<McpServerTools> servers;
  servers.reserve(counts.size());
  for (auto& [server, count] : counts) servers.push_back({server, count});
  return servers;
}

CommandContext snapshot_context(const CommandSession& session) {
  CommandContext ctx;
  ctx.session_id = session.session_id();
  ctx.workspace = session.workspace();
  ctx.model = session.model();
  ctx.history_len = session.history_len();
  ctx.total_tokens = session.total_tokens();
  ctx.total_cost = session.total_cost();
  ctx.tool_names = session.tool_names();
  // Needs `tool_names` filled in first; both fields then come from the same list and agree.
  ctx.mcp_servers = count_mcp_servers(ctx.tool_names);
  return ctx;
}

OrderedJson context_fields_json(const CommandContext& ctx) {
  OrderedJson out = OrderedJson::object();
  out["session_id"] = ctx.session_id;
  out["workspace"] = ctx.workspace;
  out["model"] = ctx.model;
  out["history_len"] = ctx.history_len;
  out["total_tokens"] = ctx.total_tokens;
  out["total_cost"] = ctx.total_cost;
  out["tool_names"] = ctx.tool_names;
  return out;
}

}  // namespace uruz
