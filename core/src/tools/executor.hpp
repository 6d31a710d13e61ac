// Runs tool calls for one session (or one sub-agent run). Around the registry it
// adds, in order: the permission guard, the workspace boundary rule of the file
// tools, a log line, a snapshot of the file a file-changing tool is about to change,
// and afterwards the changed file's path in the result's metadata. Shared by
// reference count; any number of calls may run at once. The guard is set by the
// holder that makes the executor, before it is shared.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "json/json.hpp"
#include "permissions/checker.hpp"
#include "runtime/runtime.hpp"
#include "tools/file_history.hpp"
#include "tools/registry.hpp"

namespace uruz {

class ToolExecutor {
 public:
  // Snapshots a history keeps before the oldest go.
  static constexpr size_t kSnapshotCapacity = 500;

  // An executor for `workspace` (kept as text) whose registry holds the built-in
  // tools; `command_env` is kept for the holder, the executor never reads it.
  explicit ToolExecutor(std::string workspace, std::shared_ptr<const EnvMap> command_env = nullptr);

  // Sets the guard asked before every call; only a deny decision stops a call.
  void set_guard(PermissionCheckerPtr guard);

  // Guard, boundary rule, snapshot, the call with `ctx`, metadata. A refusal of the
  // guard or the boundary rule, and an error of the tool, are thrown as Error; a
  // failed tool is a result with exit code 1.
  asio::awaitable<ToolResult> execute_with_context(std::string name, Json args, ToolContext ctx) const;

  // The same with the registry's default context and without the boundary rule.
  asio::awaitable<ToolResult> execute(std::string name, Json args) const;

  // Throws "Defense-in-depth: Tool '{}' is blocked by guard permission policy" when
  // the guard says deny.
  void check_guard(const std::string& name, const Json& args) const;

  // Throws when a file tool's path argument leaves the context's workspace, or
  // neither it nor its parent directory can be resolved. Blocking (file system).
  static void check_workspace_boundary(const std::string& name, const Json& args, const ToolContext& ctx);

  // Saves the file's current content before "write", "edit" or "patch" (empty when
  // it does not exist). Never fails; runs the read on the blocking pool.
  asio::awaitable<void> capture_snapshot(std::string name, Json args) const;

  // Puts the "file_path" argument of "write", "edit" and "patch" into the metadata.
  static void attach_diff_metadata(const std::string& name, const Json& args, ToolResult& result);

  void register_dynamic_tool(ToolPtr tool) { registry_->register_tool(std::move(tool)); }
  void unregister_tools_by_prefix(const std::string& prefix) { registry_->unregister_by_prefix(prefix); }

  const std::string& workspace() const { return workspace_; }
  const ToolRegistryPtr& registry() const { return registry_; }
  const std::shared_ptr<FileHistory>& file_history() const { return file_history_; }
  const PermissionCheckerPtr& guard() const { return guard_; }
  const std::shared_ptr<const EnvMap>& command_env() const { return command_env_; }

 private:
  asio::awaitable<ToolResult> run(std::string name, Json args, ToolContext ctx) const;

  std::string workspace_;
  ToolRegistryPtr registry_;
  std::shared_ptr<FileHistory> file_history_;
  PermissionCheckerPtr guard_;
  std::shared_ptr<const EnvMap> command_env_;
};

using ToolExecutorPtr = std::shared_ptr<ToolExecutor>;

}  // namespace uruz
