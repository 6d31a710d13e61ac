// The table of tools one session (or one sub-agent run) offers the model: tools by
// name, the names of the built-in tools, and a default context (the workspace alone)
// for calls that come without one. Shared by every task of its session; each
// operation takes its locks briefly and never while a tool runs. Tools never change
// once made, so the definitions are made once per change of the table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "llm/tool_list.hpp"
#include "runtime/runtime.hpp"
#include "sync/rw_lock.hpp"
#include "tools/tool.hpp"

namespace uruz {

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
  // keeps provider prompt caches warm. Made again only after the table changed.
  ToolList definitions() const;

  // The name and description of each tool whose name begins with `prefix`, in
  // registration order, without making any schema.
  std::vector<std::pair<std::string, std::string>> descriptions(const std::string& prefix) const;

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
  struct Definitions {
    uint64_t version = 0;
    ToolList list;
  };
  void put(std::map<std::string, Entry>& tools, ToolPtr tool, const std::string& name);
  // The tools in registration order, and the version of the table they were read at.
  std::vector<Entry> in_order(uint64_t* version) const;

  RwLock<std::map<std::string, Entry>> tools_;
  // Counts the changes of the table; changed only under its write lock.
  std::atomic<uint64_t> version_{1};
  mutable std::mutex definitions_mutex_;
  mutable Definitions definitions_;  // version 0: none made yet
  RwLock<std::set<std::string>> builtins_;
  const ToolContext context_;
  std::atomic<uint64_t> next_order_{0};
};

using ToolRegistryPtr = std::shared_ptr<ToolRegistry>;

}  // namespace uruz
