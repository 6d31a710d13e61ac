// The read-only snapshot of a session that a slash command is given, taken just
// before dispatch. A plain value; copy freely between threads.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace uruz {

class CommandSession;

// An MCP server that owns tools among the context's tool names.
struct McpServerTools {
  std::string name;
  uint64_t tool_count = 0;

  bool operator==(const McpServerTools&) const = default;
};

struct CommandContext {
  std::string session_id;
  // The workspace directory as display text.
  std::string workspace;
  std::string model;
  uint64_t history_len = 0;
  uint64_t total_tokens = 0;
  // Estimated cost in dollars.
  double total_cost = 0.0;
  // Names of the tool definitions offered to the model, in definition order; MCP
  // tools are named "mcp__{server}__{tool}".
  std::vector<std::string> tool_names;
  // One entry per MCP server with tools in `tool_names`, sorted by name.
  std::vector<McpServerTools> mcp_servers;
};

// The MCP servers owning tools in `tool_names`, with their counts, sorted by name in
// byte order. A name counts when it starts with "mcp__" and the rest holds "__"; the
// server is the part of the rest before its first "__" (possibly empty).
std::vector<McpServerTools> count_mcp_servers(const std::vector<std::string>& tool_names);

// Reads the session into a context (`mcp_servers` derived from its tool names).
CommandContext snapshot_context(const CommandSession& session);

// The first seven fields under their own names, in field order (what commands
// written outside the engine receive).
OrderedJson context_fields_json(const CommandContext& ctx);

}  // namespace uruz
