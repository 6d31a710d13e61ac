// The built-in tool "git_worktree": lists, creates and removes the git worktrees of
// the repository that holds the workspace, and shows the workspace's own worktree.
// git (2.25 or newer) is started directly with its arguments one by one, never
// through a shell. Hooks, the file-system monitor and the signature program are
// switched off for it; filter drivers run as git runs them, except that a call that
// would meet a filter command set in a file the tools can write (inside the
// workspace) is refused. Stateless; any number of calls may run at once.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tools/tool.hpp"

namespace uruz {

class GitWorktreeTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  Json parameters() const override;
  asio::awaitable<ToolOutput> execute(Json args, ToolContext ctx) override;
};

// Runs `git` with `args` in `cwd` and waits for it: on exit status 0 its standard
// output followed by its standard error; otherwise the trimmed standard error (or,
// when that is empty, the trimmed standard output) with `success` false. Throws
// Error "Failed to execute git: {}" when git cannot be started or waited for.
asio::awaitable<ToolOutput> run_git(std::filesystem::path cwd, std::vector<std::string> args);

// Whether git sees `dir` as inside a repository (false when git cannot start).
asio::awaitable<bool> is_git_repo(std::filesystem::path dir);

}  // namespace uruz
