#include "tools/executor.hpp"

#include <cerrno>
#include <optional>
#include <system_error>

#include "log.hpp"
#include "path_rules.hpp"
#include "permissions/path_args.hpp"
#include "tools/builtin/bash.hpp"
#include "tools/builtin/batch.hpp"
#include "tools/builtin/builtins.hpp"
#include "tools/path_permissions.hpp"
#include "tools/workspace_file.hpp"

namespace uruz {

namespace fs = std::filesystem;

namespace {

// The argument that names the path a file tool works on.
const char* boundary_argument(const std::string& name) {
  if (name == "read" || name == "write" || name == "edit" || name == "patch") return "file_path";
  if (name == "ls" || name == "grep" || name == "glob") return "path";
  return nullptr;
}

// The canonical form of the nearest ancestor of `target` that exists (`target`
// itself when it does): what a tool makes below it, as `write` makes missing
// directories, stays below it. Nullopt when nothing resolves, or when a ".." follows
// that ancestor, which only the making could tell where it leads.
std::optional<fs::path> nearest_existing_ancestor(const fs::path& target) {
  bool climbs = false;
  for (fs::path at = target;;) {
    std::error_code ec;
    fs::path resolved = fs::canonical(at, ec);
    if (!ec) {
      if (climbs) return std::nullopt;
      return resolved;
    }
    fs::path parent = at.parent_path();
    if (parent.empty() || parent == at) return std::nullopt;
    climbs = climbs || at.filename() == "..";
    at = std::move(parent);
  }
}

// What a snapshot saves: the file's content, nothing when there is no file, or the
// reason it cannot be read.
struct SnapshotRead {
  std::optional<std::string> content;
  std::string error;
};

// Read as the tools read: beneath the workspace, non-blocking, regular files only.
SnapshotRead read_for_snapshot(const fs::path& workspace, const std::string& file_path) {
  try {
    return {read_text_file_in_workspace(workspace, file_path), {}};
  } catch (const PathRuleError& e) {
    if (e.code() == ENOENT) return {std::string(), {}};
    return {std::nullopt, e.what()};
  } catch (const FileError& e) {
    return {std::nullopt, e.what()};
  }
}

}  // namespace

ToolExecutor::ToolExecutor(std::string workspace, ToolServices services)
    : checks_(std::make_shared<ExecutorChecks>(ExecutorChecks{std::move(workspace),
                                                              std::make_shared<FileHistory>(kSnapshotCapacity), nullptr,
                                                              services.sandbox, services.command_env})),
      registry_(std::make_shared<ToolRegistry>(checks_->workspace)),
      services_(std::move(services)) {
  register_builtins(*registry_, services_);
  register_batch(registry_, checks_);
}

void ToolExecutor::set_guard(PermissionCheckerPtr guard) { checks_->guard = std::move(guard); }

void ToolExecutor::check_guard(const std::string& name, const Json& args) const { checks_->check_guard(name, args); }

void ExecutorChecks::check_guard(const std::string& name, const Json& args) const {
  if (!guard) return;
  // One spelling of a path, as the run's own checker sees it; what the tool then
  // opens is judged again (OpenedPathRules).
  const Json judged = normalize_permission_args(name, args, workspace);
  if (guard->judge_in(name, judged, call_setting(name)).decision == PermissionDecision::Deny)
    throw Error(fmt::format("Defense-in-depth: Tool '{}' is blocked by guard permission policy", name));
}

CallSetting ExecutorChecks::call_setting(const std::string& name) const {
  if (name != "bash") return {};
  ToolServices bash;
  bash.sandbox = sandbox;
  bash.command_env = command_env;
  return CallSetting{bash_command_environment(bash)};
}

void ToolExecutor::check_workspace_boundary(const std::string& name, const Json& args, const ToolContext& ctx) {
  const char* key = boundary_argument(name);
  if (!key || !args.is_object()) return;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return;
  std::string arg = it->get<std::string>();
  if (has_nul(arg)) throw Error(nul_path_text(arg));
  fs::path target = fs::path(arg).is_absolute() ? fs::path(arg) : ctx.workspace / arg;

  std::error_code ec;
  fs::path workspace = fs::canonical(ctx.workspace, ec);
  if (ec)
    throw Error(fmt::format("Workspace boundary check failed: cannot canonicalize workspace '{}': {}",
                            ctx.workspace.string(), ec.message()));
  const std::optional<fs::path> resolved = nearest_existing_ancestor(target);
  if (!resolved)
    throw Error(fmt::format("Workspace boundary check failed: cannot resolve path '{}' for tool '{}'", arg, name));
  if (!path_within(*resolved, workspace))
    throw Error(fmt::format("Workspace boundary violation: tool '{}' path '{}' escapes workspace '{}'", name, arg,
                            ctx.workspace.string()));
}

asio::awaitable<void> ToolExecutor::capture_snapshot(std::string name, Json args) const {
  co_await checks_->capture_snapshot(std::move(name), std::move(args));
}

asio::awaitable<void> ExecutorChecks::capture_snapshot(std::string name, Json args) const {
  auto file_path = extract_file_path(name, args);
  if (!file_path) co_return;
  // Only the path as the tool will see it, against the workspace: never the
  // argument relative to the process's own working directory.
  auto job = [workspace = fs::path(workspace), path = *file_path] { return read_for_snapshot(workspace, path); };
  SnapshotRead read = co_await runtime::spawn_blocking(std::move(job));
  if (!read.content) {
    log::warn("Failed to capture snapshot for {}: {}", *file_path, read.error);
    co_return;
  }
  uint64_t version = file_history->save_snapshot(*file_path, std::move(*read.content), name);
  log::debug("Captured file snapshot for {} before {} (version {})", *file_path, name, version);
}

void ToolExecutor::attach_diff_metadata(const std::string& name, const Json& args, ToolResult& result) {
  auto file_path = extract_file_path(name, args);
  if (!file_path) return;
  if (!result.metadata || !result.metadata->is_object()) result.metadata = Json::object();
  (*result.metadata)["file_path"] = *file_path;
}

asio::awaitable<ToolResult> ToolExecutor::run(std::string name, Json args, ToolContext ctx) const {
  // Arguments carry file contents and commands: they are logged at debug only.
  if (log::enabled(log::Level::Debug)) log::debug("Executing tool: {} with args: {}", name, to_text(args));
  co_await capture_snapshot(name, args);
  if (checks_->guard) ctx.opened_path_rules = with_checker(ctx.opened_path_rules, ctx.workspace, checks_->guard);
  try {
    ToolResult result = co_await registry_->execute_with_context(name, args, std::move(ctx));
    attach_diff_metadata(name, args, result);
    log::info("Tool {} completed with exit_code={}", name, result.exit_code);
    co_return result;
  } catch (const std::exception& e) {
    log::error("Tool {} failed: {}", name, e.what());
    throw;
  }
}

asio::awaitable<ToolResult> ToolExecutor::execute_with_context(std::string name, Json args, ToolContext ctx) const {
  check_guard(name, args);
  // Resolving paths touches the file system: off the runtime's workers.
  if (boundary_argument(name)) {
    auto job = [name, args, ctx] { check_workspace_boundary(name, args, ctx); };
    co_await runtime::spawn_blocking(std::move(job));
  }
  co_return co_await run(std::move(name), std::move(args), std::move(ctx));
}

asio::awaitable<ToolResult> ToolExecutor::execute(std::string name, Json args,
                                                  std::shared_ptr<const ToolCallGuards> run_guards) const {
  check_guard(name, args);
  ToolContext ctx = registry_->context();
  ctx.caller_guards = std::move(run_guards);
  co_return co_await run(std::move(name), std::move(args), std::move(ctx));
}

}  // namespace uruz
