// The table of tools one session (or one sub-agent run) offers the model: tools by
// name, the names of the built-in tools, and a default context (the workspace alone)
// for calls that come without one. Shared by every task of its session; each
// operation takes its locks briefly and never while a tool runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "sync/rw_lock.hpp"
#include "tools/tool.hpp"

namespace uruz {

struct ToolDefinition;

class ToolRegistry {
 public:
  // No tools, no built-in names, and a default context made from `workspace`.
  explicit ToolRegistry(std::filesystem::path workspace);

  // Adds `tool` and marks its name built-in; a tool held under that name before is
  // released (its place in the listing is kept).
  void register_builtin(ToolPtr tool);

  // Adds or replaces a tool that is not built-in. A tool whose name is built-in is
  // refused with a warning and nothing changes.
  void register_tool(ToolPtr tool);

  // Removes every tool whose name begins with `prefix` (the built-in names stay).
  void unregister_by_prefix(const std::string& prefix);

  ToolPtr get(const std::string& name) const;

  // One definition per tool, in registration order: stable across processes, which
  // keeps provider prompt caches warm.
  std::vector<ToolDefinition> definitions() const;

  // A copy of the default context.
  ToolContext context() const;

  // Runs one call: "Unknown tool: {name}" (exit code 1) for a name not registered,
  // else the tool's output as a result (exit code 0 or 1). An error of the tool is
  // thrown unchanged.
  asio::awaitable<ToolResult> execute_with_context(std::string name, Json args, ToolContext ctx) const;

 private:
  struct Entry {
    ToolPtr tool;
    uint64_t order = 0;  // when the name was first registered
  };
  void put(std::map<std::string, Entry>& tools, ToolPtr tool, const std::string& name);

  RwLock<std::map<std::string, Entry>> tools_;
  RwLock<std::set<std::string>> builtins_;
  const ToolContext context_;
  std::atomic<uint64_t> next_order_{0};
};

using ToolRegistryPtr = std::shared_ptr<ToolRegistry>;

}  // namespace uruz
