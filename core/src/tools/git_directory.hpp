// The git directories of a workspace, which the file tools never write: git runs
// what their files name (hooks, the file-system monitor, filter drivers, ...) in
// every later git command anyone runs in the work tree, and no status or diff shows
// a change made there. A path lies in one when, below the workspace, one of its
// components is ".git" (a repository's directory, or the ".git" file of a linked
// worktree or a submodule), or one of the directories that hold it (the workspace
// itself among them) is a git directory by what it holds, as git tells one: a
// "HEAD" beside either "objects" and "refs" directories (a repository's, a bare
// one's, one kept apart from its work tree) or a "commondir" file (a linked
// worktree's). So the directory a ".git" file names is found wherever it lies and
// whatever it is called. Blocking (looks entries up beneath the workspace, no link
// followed); any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace uruz {

// `relative`: a path below the canonical `workspace` with every link resolved and
// no "." or ".." ("src/a.txt"), as reached_path gives it made relative. A directory
// on the way that cannot be looked into counts as one.
bool in_git_directory(const std::filesystem::path& workspace, const std::filesystem::path& relative);

// "Refused to write inside the repository's git directory: {path relative to the
// workspace}" when a write that reaches the canonical `reached` would change a git
// directory, or cannot be told not to because a link stands in place of a directory
// on the way; "Failed to write file {reached}: {what the system says}" when one of
// them cannot be opened otherwise (a regular file: "Not a directory", one that may
// not be searched: "Permission denied"); nothing otherwise.
std::optional<std::string> git_directory_refusal(const std::filesystem::path& workspace,
                                                 const std::filesystem::path& reached);

}  // namespace uruz
