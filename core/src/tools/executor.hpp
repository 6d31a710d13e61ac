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
#include "tools/tool_services.hpp"

namespace uruz {

// What an executor shares with the tools that make calls of their own (the batch
// tool): the workspace, the snapshot history and the guard. It holds no registry,
// so a tool inside the registry can keep it without a reference cycle.
struct ExecutorChecks {
  std::string workspace;
  std::shared_ptr<FileHistory> file_history;
  PermissionCheckerPtr guard;  // set before the executor is shared, read only after
  // What the executor's bash tool runs its commands with.
  BashSandboxPtr sandbox;
  std::shared_ptr<const EnvMap> command_env;

  // The guard's refusal as an Error (only a deny refuses).
  void check_guard(const std::string& name, const Json& args) const;
  // What a call of the tool `name` meets when it runs: for bash, the environment
  // its command starts with.
  CallSetting call_setting(const std::string& name) const;
  // Saves the snapshot "write", "edit" and "patch" get before they run; never fails.
  asio::awaitable<void> capture_snapshot(std::string name, Json args) const;
};

class ToolExecutor {
 public:
  // Snapshots a history keeps before the oldest go.
  static constexpr size_t kSnapshotCapacity = 500;

  // An executor for `workspace` (kept as text) whose registry holds the built-in
  // tools, given their part of `services` (bash: the sandbox and the command
  // environment), and the batch tool.
  explicit ToolExecutor(std::string workspace, ToolServices services = {});

  // Sets the guard asked before every call; only a deny decision stops a call.
  void set_guard(PermissionCheckerPtr guard);

  // Guard, boundary rule, snapshot, the call with `ctx`, metadata. A refusal of the
  // guard or the boundary rule, and an error of the tool, are thrown as Error; a
  // failed tool is a result with exit code 1.
  asio::awaitable<ToolResult> execute_with_context(std::string name, Json args, ToolContext ctx) const;

  // The same with the registry's default context and without the boundary rule.
  // `run_guards` become the context's `caller_guards`: what the runs a tool starts
  // (a sub-agent's, a skill's) obey.
  asio::awaitable<ToolResult> execute(std::string name, Json args,
                                      std::shared_ptr<const ToolCallGuards> run_guards = nullptr) const;

  // Throws "Defense-in-depth: Tool '{}' is blocked by guard permission policy" when
  // the guard says deny to the arguments with their path normalised; the guard also
  // judges what a file tool opens.
  void check_guard(const std::string& name, const Json& args) const;
  // See ExecutorChecks::call_setting.
  CallSetting call_setting(const std::string& name) const { return checks_->call_setting(name); }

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

  const std::string& workspace() const { return checks_->workspace; }
  const ToolRegistryPtr& registry() const { return registry_; }
  const std::shared_ptr<FileHistory>& file_history() const { return checks_->file_history; }
  const PermissionCheckerPtr& guard() const { return checks_->guard; }
  const std::shared_ptr<ExecutorChecks>& checks() const { return checks_; }
  // What the tools registered with this executor are given (kept for the tools
  // registered later).
  const ToolServices& services() const { return services_; }

 private:
  asio::awaitable<ToolResult> run(std::string name, Json args, ToolContext ctx) const;

  std::shared_ptr<ExecutorChecks> checks_;
  ToolRegistryPtr registry_;
  ToolServices services_;
};

using ToolExecutorPtr = std::shared_ptr<ToolExecutor>;

}  // namespace uruz
