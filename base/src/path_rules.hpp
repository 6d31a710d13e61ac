// The path rules that keep the workspace tools inside their workspace directory.
// `resolve_path` is for files and directories that must exist (reading, listing);
// `resolve_path_for_write` for a file that may not exist yet. Both only inspect the
// file system and change nothing. Safe to call from any thread.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace uruz {

// A path that the rules refuse; what() is the text shown to the model, code() the
// system's error number behind it when there is one (ENOENT for a missing file).
class PathRuleError : public std::runtime_error {
 public:
  explicit PathRuleError(const std::string& text, int code = 0) : std::runtime_error(text), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Whether `path` holds a NUL character: the system would take it for the end of the
// path and act on a shorter one, so every path that holds one is refused.
bool has_nul(std::string_view path);

// `path` for messages: each NUL shown as "\0".
std::string shown_path(std::string_view path);

// "Path contains a NUL character (U+0000): {shown path}".
std::string nul_path_text(std::string_view path);

// Whether `path` lies inside `root`: root's components are a prefix of path's
// (equal paths count as inside). Purely lexical; both are expected canonical.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Joins `path` to `workspace` (an absolute path stands alone), makes it canonical
// (every symbolic link resolved; the target must exist) and checks that it stays in
// the workspace. Throws PathRuleError with "Failed to resolve path: {os text}",
// "Path escapes workspace: {path}" or the NUL text above.
std::filesystem::path resolve_path(const std::filesystem::path& workspace, const std::string& path);

// Joins `path` to `workspace`, makes its parent directory canonical and checks that
// the parent stays in the workspace; gives the canonical parent joined with the final
// component, which is not resolved (it need not exist). Throws PathRuleError with
// "Invalid path or parent directory doesn't exist: {path}", "Failed to resolve
// parent: {os text}", "Path escapes workspace: {path}" or the NUL text above.
std::filesystem::path resolve_path_for_write(const std::filesystem::path& workspace, const std::string& path);

// `path` joined to `workspace` with "." and empty components dropped (".." kept), so
// that its parent and final component are what the path names.
std::filesystem::path join_to_workspace(const std::filesystem::path& workspace, const std::string& path);

}  // namespace uruz
