#include "tools/builtin/git_worktree.hpp"

#include <array>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

#include "error.hpp"
#include "path_rules.hpp"
#include "process/process.hpp"
#include "text/unicode_space.hpp"
#include "tools/builtin/args.hpp"
#include "tools/builtin/schema.hpp"
#include "tools/git_directory.hpp"
#include "tools/workspace_file.hpp"
#include "utf8_text.hpp"

namespace uruz {

namespace fs = std::filesystem;

namespace {

struct GitRun {
  int status = -1;
  std::string out;
  std::string err;
};

asio::awaitable<void> read_all(asio::readable_pipe& pipe, std::string& into) {
  boost::system::error_code ec;
  co_await asio::async_read(pipe, asio::dynamic_buffer(into), asio::redirect_error(asio::use_awaitable, ec));
}

// Settings that keep git from running commands the repository's configuration
// names: no hooks, no file-system monitor, no signature check (its program is a
// setting too). They are given on git's command line, which wins over every
// configuration file and which git hands on to the git processes it starts, those
// in submodules included. Filter drivers cannot be switched off by name in advance:
// see `refuse_writable_filters`.
constexpr std::array<const char*, 3> kNoCommandSettings{
    "core.hooksPath=/dev/null",
    "core.fsmonitor=false",
    "log.showSignature=false",
};

// Runs git to its end on the current (strand) executor; throws std::system_error.
asio::awaitable<GitRun> run_git_raw(fs::path cwd, std::vector<std::string> args) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::vector<std::string> argv;
  argv.reserve(2 * kNoCommandSettings.size() + args.size());
  for (const char* setting : kNoCommandSettings) argv.insert(argv.end(), {"-c", setting});
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  ProcessSpec launch{"git", std::move(argv), std::move(cwd), nullptr, false, nullptr};
  auto child = ChildProcess::spawn(co_await asio::this_coro::executor, launch);
  GitRun run;
  co_await (read_all(child->stdout_pipe(), run.out) && read_all(child->stderr_pipe(), run.err));
  run.status = co_await child->wait();
  co_return run;
}

// Both pipes of one child are read by one task group: a strand keeps them apart.
asio::awaitable<GitRun> on_strand(fs::path cwd, std::vector<std::string> args) {
  auto running = run_git_raw(std::move(cwd), std::move(args));
  co_return co_await runtime::on_worker_strand(std::move(running));
}

// git run to its end; throws Error "Failed to execute git: {}" when it cannot be
// started or waited for.
asio::awaitable<GitRun> git_run(fs::path cwd, std::vector<std::string> args) {
  try {
    co_return co_await on_strand(std::move(cwd), std::move(args));
  } catch (const std::system_error& e) {
    throw Error(fmt::format("Failed to execute git: {}", e.code().message()));
  }
}

std::string trimmed(std::string_view text) { return std::string(text::trim_space(text)); }

// What a finished git gives the tool: on success its output and then its errors,
// otherwise its trimmed errors (or output, when it wrote no errors).
ToolOutput git_output(const GitRun& run) {
  std::string out = utf8::to_lossy(run.out), err = utf8::to_lossy(run.err);
  if (run.status == 0) return ToolOutput::ok(out + err);
  return ToolOutput::error(err.empty() ? trimmed(out) : trimmed(err));
}

// Lines split at "\n", a "\r" before it dropped, no empty line after a final "\n".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// The fields of git's NUL-terminated output (a path may hold any other byte).
std::vector<std::string_view> fields_of(std::string_view text) {
  std::vector<std::string_view> fields;
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.find('\0', start), text.size());
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

// `porcelain` is `git worktree list --porcelain`, its attributes NUL-terminated
// with `-z` or one a line without: an empty one after each worktree.
std::string render_list(const std::string& porcelain, bool nul_terminated, size_t& count) {
  std::vector<std::string> rendered;
  bool open = false, bare = false;
  std::string path, branch;
  auto close = [&] {
    if (!open) return;
    if (bare) rendered.push_back(fmt::format("  {}  (bare)", path));
    else if (!branch.empty()) rendered.push_back(fmt::format("  {}  [{}]", path, branch));
    else rendered.push_back(fmt::format("  {}", path));
  };
  for (std::string_view line : nul_terminated ? fields_of(porcelain) : lines_of(porcelain)) {
    if (line.starts_with("worktree ")) {
      close();
      open = true;
      bare = false;
      path = std::string(line.substr(9));
      branch.clear();
    } else if (line.starts_with("branch refs/heads/")) {
      branch = std::string(line.substr(18));
    } else if (line == "bare") {
      bare = true;
    } else if (line == "detached") {
      branch = "(detached HEAD)";
    }
  }
  close();
  count = rendered.size();
  return fmt::format("{}", fmt::join(rendered, "\n"));
}

// Git options are never taken from the model's values.
std::optional<std::string> refused_option(const std::string& key, const std::optional<std::string>& value) {
  if (value && value->starts_with("-")) return fmt::format("{} must not begin with '-': {}", key, *value);
  // git would see the text cut at the NUL.
  if (value && value->find('\0') != std::string::npos)
    return fmt::format("{} must not contain a NUL character (U+0000)", key);
  return std::nullopt;
}

// Whether `path` (already absolute) lies inside `root` once both are resolved.
bool inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto [ri, pi] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
  return ri == r.end() || (std::next(ri) == r.end() && ri->empty());
}

fs::path allowed_root(const fs::path& workspace) {
  return workspace.has_parent_path() && workspace.parent_path() != workspace ? workspace.parent_path() : workspace;
}

std::optional<std::string> outside_check(const fs::path& workspace, const fs::path& path) {
  fs::path root = allowed_root(workspace);
  if (inside(root, path)) return std::nullopt;
  return fmt::format("Worktree path must stay within {}: {}", root.string(), path.string());
}

// The top of the work tree git works on from `dir`, where relative origins of its
// settings start; nothing when git does not say (or says something a line feed
// makes unreadable).
asio::awaitable<std::optional<fs::path>> work_tree_top(fs::path dir) {
  std::vector<std::string> args{"rev-parse", "--show-toplevel"};
  GitRun run = co_await git_run(dir, std::move(args));
  if (run.status != 0) co_return std::nullopt;
  std::vector<std::string_view> lines = lines_of(run.out);
  if (lines.size() != 1 || lines[0].empty()) co_return std::nullopt;
  co_return fs::path(lines[0]);
}

// Whether the file tools, confined to `workspace` and kept out of its git
// directories, can write `file` as they would reach it: by the same rule that
// refuses their writes. Unknown counts as yes. Blocking.
bool tools_can_write(const fs::path& workspace, const fs::path& file) {
  fs::path reached;
  try {
    reached = reached_path(workspace, file.string());
  } catch (const PathRuleError& e) {
    return e.code() != EXDEV;  // outside the workspace the tools reach nothing
  }
  return !in_git_directory(workspace, reached.lexically_relative(workspace));
}

// A filter driver runs a command the configuration names when git checks a file
// out or compares it. Drivers cannot be switched off without knowing their names,
// and the repository's own configuration (its files under the git directory, which
// the tools cannot write) and the user's and the system's files may well set them
// (a large-file store's, an encrypting filter): those run as git runs them. A driver
// command set in a file the tools can write, one an include of that configuration
// reaches inside the workspace, refuses the call: the model could make git run it.
// `dir` is where git looks from. Gives the failure to return, or nothing when git
// may run.
asio::awaitable<std::optional<ToolOutput>> refuse_writable_filters(fs::path dir, fs::path workspace) {
  std::vector<std::string> args{"config", "--show-origin", "--null", "--get-regexp", "^filter\\."};
  GitRun run = co_await git_run(dir, std::move(args));
  if (run.status == 1) co_return std::nullopt;  // no such setting
  if (run.status != 0) co_return ToolOutput::error(trimmed(utf8::to_lossy(run.err)));
  std::optional<fs::path> top;
  // Pairs of fields: where the setting comes from, then the name, a line feed and
  // the value.
  std::vector<std::string_view> fields = fields_of(run.out);
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    std::string_view origin = fields[i], entry = fields[i + 1];
    if (!origin.starts_with("file:")) continue;  // the command line, standard input, a blob
    size_t newline = entry.find('\n');
    if (newline == std::string_view::npos || newline + 1 == entry.size()) continue;  // no command
    std::string_view name = entry.substr(0, newline);
    std::string_view variable = name.substr(name.rfind('.') + 1);
    if (variable != "clean" && variable != "smudge" && variable != "process") continue;
    if (!top) top = co_await work_tree_top(dir);
    if (!top)
      co_return ToolOutput::error(
          fmt::format("Refused to run git: where the filter command {} is set cannot be told", utf8::to_lossy(name)));
    // A relative origin is relative to the top of the work tree, where git reads it.
    const fs::path file = *top / fs::path(origin.substr(5));
    auto judge = [workspace, file] { return tools_can_write(workspace, file); };
    if (co_await runtime::spawn_blocking(std::move(judge)))
      co_return ToolOutput::error(
          fmt::format("Refused to run git: the filter command {} is set in {}, a file inside the workspace",
                      utf8::to_lossy(name), utf8::to_lossy(file.lexically_normal().string())));
  }
  co_return std::nullopt;
}

// As `refuse_writable_filters`, for `dir` and every submodule checked out below it:
// comparing a work tree compares those of its submodules too, each under its own
// configuration.
asio::awaitable<std::optional<ToolOutput>> refuse_writable_filters_below(fs::path dir, fs::path workspace) {
  if (auto refused = co_await refuse_writable_filters(dir, workspace)) co_return refused;
  std::vector<std::string> args{"submodule", "--quiet", "foreach", "--recursive", "printf '%s\\0' \"$(pwd -P)\""};
  GitRun run = co_await git_run(dir, std::move(args));
  if (run.status != 0) {
    // Without a work tree (a bare repository) nothing is compared.
    std::vector<std::string> work_tree_args{"rev-parse", "--is-inside-work-tree"};
    GitRun work_tree = co_await git_run(dir, std::move(work_tree_args));
    if (trimmed(work_tree.out) == "false") co_return std::nullopt;
    co_return ToolOutput::error(trimmed(utf8::to_lossy(run.err)));
  }
  for (std::string_view submodule : fields_of(run.out))
    if (auto refused = co_await refuse_writable_filters(fs::path(submodule), workspace)) co_return refused;
  co_return std::nullopt;
}

// git's exit status for a command line it does not understand.
constexpr int kGitUsageError = 129;

asio::awaitable<ToolOutput> list(ToolContext ctx) {
  // NUL-terminated attributes keep a path holding a line feed one path; a git older
  // than that option gives them one a line (and `create` makes no such path).
  bool nul_terminated = true;
  std::vector<std::string> git_args{"worktree", "list", "--porcelain", "-z"};
  GitRun run = co_await git_run(ctx.workspace, git_args);
  if (run.status == kGitUsageError) {
    nul_terminated = false;
    git_args.pop_back();
    run = co_await git_run(ctx.workspace, std::move(git_args));
  }
  ToolOutput out = git_output(run);
  if (!out.success) co_return out;
  size_t count = 0;
  std::string lines = render_list(out.content, nul_terminated, count);
  if (count == 0) co_return ToolOutput::ok("No worktrees found.");
  Json metadata{{"count", count}};
  co_return ToolOutput::ok(fmt::format("Worktrees ({}):\n{}", count, lines)).with_metadata(std::move(metadata));
}

asio::awaitable<ToolOutput> create(Json args, ToolContext ctx) {
  auto branch = tool_args::string_arg(args, "branch");
  if (!branch) co_return ToolOutput::error("branch parameter is required for create");
  bool new_branch = !args.contains("new_branch") || !args["new_branch"].is_boolean() || args["new_branch"].get<bool>();
  std::string base = tool_args::string_arg(args, "base").value_or("HEAD");
  auto path = tool_args::string_arg(args, "path");
  std::optional<std::string> refusal = refused_option("branch", branch);
  if (!refusal) refusal = refused_option("base", base);
  if (!refusal) refusal = refused_option("path", path);
  if (refusal) co_return ToolOutput::error(std::move(*refusal));

  std::vector<std::string> check_args{"check-ref-format", "--branch", *branch};
  ToolOutput check = co_await run_git(ctx.workspace, std::move(check_args));
  if (!check.success) co_return ToolOutput::error(fmt::format("Invalid branch name: {}", *branch));

  fs::path target;
  if (path) {
    target = ctx.workspace / *path;
  } else {
    std::string repo = utf8::to_lossy(ctx.workspace.filename().string());
    if (repo.empty()) repo = "repo";
    target = allowed_root(ctx.workspace) / fmt::format("{}-{}", repo, *branch);
  }
  if (auto outside = outside_check(ctx.workspace, target)) co_return ToolOutput::error(std::move(*outside));
  std::string target_text = target.string();
  // git lists worktrees one attribute a line where it cannot end them with NULs.
  if (target_text.find('\n') != std::string::npos)
    co_return ToolOutput::error(fmt::format("Worktree path must not contain a line feed (U+000A): {}", target_text));

  if (auto refused = co_await refuse_writable_filters(ctx.workspace, ctx.workspace)) co_return std::move(*refused);
  std::vector<std::string> git_args{"worktree", "add"};
  if (new_branch) git_args.insert(git_args.end(), {"-b", *branch, "--", target_text, base});
  else git_args.insert(git_args.end(), {"--", target_text, *branch});
  ToolOutput out = co_await run_git(ctx.workspace, std::move(git_args));
  if (!out.success) co_return out;
  Json metadata{{"path", target_text}, {"branch", *branch}};
  co_return ToolOutput::ok(fmt::format("Created worktree at: {}\nBranch: {}\n{}", target_text, *branch, out.content))
      .with_metadata(std::move(metadata));
}

asio::awaitable<ToolOutput> remove(Json args, ToolContext ctx) {
  auto path = tool_args::string_arg(args, "path");
  if (!path) co_return ToolOutput::error("path parameter is required for remove");
  if (auto refusal = refused_option("path", path)) co_return ToolOutput::error(std::move(*refusal));
  if (auto outside = outside_check(ctx.workspace, ctx.workspace / *path))
    co_return ToolOutput::error(std::move(*outside));
  // Removing a worktree compares its files (its submodules' too) first, with its
  // own settings.
  if (auto refused = co_await refuse_writable_filters(ctx.workspace, ctx.workspace)) co_return std::move(*refused);
  std::error_code ec;
  if (fs::path target = ctx.workspace / *path; fs::is_directory(target, ec))
    if (auto refused = co_await refuse_writable_filters_below(target, ctx.workspace)) co_return std::move(*refused);
  std::vector<std::string> git_args{"worktree", "remove"};
  if (tool_args::true_arg(args, "force")) git_args.push_back("--force");
  git_args.insert(git_args.end(), {"--", *path});
  co_return co_await run_git(ctx.workspace, std::move(git_args));
}

// The text git printed for `args`, trimmed, whether or not it succeeded.
asio::awaitable<std::string> git_text(fs::path cwd, std::vector<std::string> args) {
  ToolOutput out = co_await run_git(std::move(cwd), std::move(args));
  co_return trimmed(out.content);
}

asio::awaitable<ToolOutput> status(ToolContext ctx) {
  if (auto refused = co_await refuse_writable_filters_below(ctx.workspace, ctx.workspace))
    co_return std::move(*refused);
  using Args = std::vector<std::string>;
  const Args branch_args{"rev-parse", "--abbrev-ref", "HEAD"}, dir_args{"rev-parse", "--git-dir"},
      log_args{"log", "--oneline", "-1", "--no-decorate"}, status_args{"status", "--porcelain", "--short"};
  std::string branch = co_await git_text(ctx.workspace, branch_args);
  std::string git_dir = co_await git_text(ctx.workspace, dir_args);
  bool linked = git_dir.find(".git/worktrees") != std::string::npos;
  std::string commit = co_await git_text(ctx.workspace, log_args);
  std::string changes = co_await git_text(ctx.workspace, status_args);
  size_t dirty = 0;
  for (std::string_view line : lines_of(changes))
    if (!line.empty()) ++dirty;
  std::string state = dirty == 0 ? "clean" : fmt::format("{} uncommitted change(s)", dirty);
  std::string text = fmt::format("Workspace: {}\nBranch:    {}\nCommit:    {}\nStatus:    {}\nWorktree:  {}",
                                 ctx.workspace.string(), branch, commit, state, linked ? "yes (linked)" : "no (main)");
  Json metadata{{"branch", branch}, {"is_worktree", linked}, {"dirty_count", dirty}};
  co_return ToolOutput::ok(std::move(text)).with_metadata(std::move(metadata));
}

}  // namespace

asio::awaitable<ToolOutput> run_git(fs::path cwd, std::vector<std::string> args) {
  co_return git_output(co_await git_run(std::move(cwd), std::move(args)));
}

asio::awaitable<bool> is_git_repo(fs::path dir) {
  std::vector<std::string> args{"rev-parse", "--git-dir"};
  try {
    GitRun run = co_await on_strand(std::move(dir), std::move(args));
    co_return run.status == 0;
  } catch (const std::system_error&) {
    co_return false;
  }
}

std::string GitWorktreeTool::name() const { return "git_worktree"; }

std::string GitWorktreeTool::description() const {
  return "Manage git worktrees for isolated parallel work. Subcommands: create (new worktree on a branch), list (show "
         "all worktrees), remove (delete a worktree), status (show current worktree info).";
}

Json GitWorktreeTool::parameters() const {
  Json schema = tool_schema::object(
      {
          {"command", "string", "Required. Subcommand to execute. Use exactly one of: create, list, remove, status."},
          {"branch", "string", "Branch name. Required only when command='create'."},
          {"path", "string", "Worktree path. Used for create and remove."},
          {"new_branch", "boolean", "Optional. Create a new branch when command='create'. Default: true."},
          {"base", "string", "Optional. Base ref for a new branch when command='create'. Default: HEAD."},
          {"force", "boolean", "Optional. Force remove even if dirty when command='remove'."},
      },
      {"command"},
      Json::array({Json{{"command", "list"}},
                   Json{{"command", "create"},
                        {"branch", "feature/test"},
                        {"path", "../repo-feature-test"},
                        {"new_branch", true},
                        {"base", "HEAD"}},
                   Json{{"command", "remove"}, {"path", "../repo-feature-test"}, {"force", true}}}));
  schema["properties"]["command"]["enum"] = Json::array({"create", "list", "remove", "status"});
  return schema;
}

asio::awaitable<ToolOutput> GitWorktreeTool::execute(Json args, ToolContext ctx) {
  auto command = tool_args::string_arg(args, "command");
  if (!command) co_return ToolOutput::error(tool_args::required_text("command"));
  if (!co_await is_git_repo(ctx.workspace))
    co_return ToolOutput::error(fmt::format("Not a git repository: {}", ctx.workspace.string()));
  if (*command == "list") co_return co_await list(ctx);
  if (*command == "create") co_return co_await create(std::move(args), ctx);
  if (*command == "remove") co_return co_await remove(std::move(args), ctx);
  if (*command == "status") co_return co_await status(ctx);
  co_return ToolOutput::error(fmt::format("Unknown subcommand: {}. Use: create, list, remove, status", *command));
}

}  // namespace uruz
