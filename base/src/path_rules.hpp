// The path rules that keep the workspace tools inside their workspace directory.
// `resolve_path` is for files and directories that must exist (reading, listing);
// `resolve_path_for_write` for a file that may not exist yet. Both only inspect the
// file system and change nothing. Safe to call from any thread.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace uruz {

// A path that the rules refuse; what() is the text shown to the model.
class PathRuleError : public std::runtime_error {
 public:
  explicit PathRuleError(const std::string& text) : std::runtime_error(text) {}
};

// Whether `path` lies inside `root`: root's components are a prefix of path's
// (equal paths count as inside). Purely lexical; both are expected canonical.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Joins `path` to `workspace` (an absolute path stands alone), makes it canonical
// (every symbolic link resolved; the target must exist) and checks that it stays in
// the workspace. Throws PathRuleError with "Failed to resolve path: {os text}" or
// "Path escapes workspace: {path}".
std::filesystem::path resolve_path(const std::filesystem::path& workspace, const std::string& path);

// Joins `path` to `workspace`, makes its parent directory canonical and checks that
// the parent stays in the workspace; gives the canonical parent joined with the final
// component, which is not resolved (it need not exist). Throws PathRuleError with
// "Invalid path or parent directory doesn't exist: {path}", "Failed to resolve
// parent: {os text}" or "Path escapes workspace: {path}".
std::filesystem::path resolve_path_for_write(const std::filesystem::path& workspace, const std::string& path);

// `path` joined to `workspace` with "." and empty components dropped (".." kept), so
// that its parent and final component are what the path names.
std::filesystem::path join_to_workspace(const std::filesystem::path& workspace, const std::string& path);

}  // namespace uruz
