/*
 * Turns a path into a canonical one and refuses those that lead outside the workspace. Both
 * resolvers refuse a NUL first, join lexically, ask the file system for the canonical form and
 * only then call path_within, since links and ".." must be resolved before components can be
 * compared. The workspace is compared as given, so callers must pass it in canonical form.
 */
#include "path_rules.hpp"

#include <system_error>

namespace uruz {

namespace fs = std::filesystem;

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::string shown_path(std::string_view path) {
  std::string shown;
  for (char c : path) {
    if (c == '\0') shown += "\\0";
    else shown += c;
  }
  return shown;
}

std::string nul_path_text(std::string_view path) {
  return "Path contains a NUL character (U+0000): " + shown_path(path);
}

bool path_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    // A trailing separator shows up as one empty component; it adds nothing.
    if (r->empty() && std::next(r) == root.end()) break;
    // Whole components are compared, so /work does not contain /workshop, as a plain string prefix
    // would suggest.
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

fs::path join_to_workspace(const fs::path& workspace, const std::string& path) {
  fs::path joined = workspace / fs::path(path);
  fs::path out;
  bool first = true;
  for (const auto& part : joined) {
    // For /ws and "a/./b/" this gives /ws/a/b. With the empty last part kept, parent_path would be
    // /ws/a/b instead of /ws/a.
    if (!first && (part.empty() || part == ".")) continue;
    out /= part;
    first = false;
  }
  return out;
}

fs::path resolve_path(const fs::path& workspace, const std::string& path) {
  if (has_nul(path)) throw PathRuleError(nul_path_text(path));
  std::error_code ec;
  fs::path canonical = fs::canonical(join_to_workspace(workspace, path), ec);
  if (ec) throw PathRuleError("Failed to resolve path: " + ec.message());
  if (!path_within(canonical, workspace)) throw PathRuleError("Path escapes workspace: " + path);
  return canonical;
}

fs::path resolve_path_for_write(const fs::path& workspace, const std::string& path) {
  if (has_nul(path)) throw PathRuleError(nul_path_text(path));
  const std::string invalid = "Invalid path or parent directory doesn't exist: " + path;
  fs::path joined = join_to_workspace(workspace, path);
  if (!joined.has_relative_path()) throw PathRuleError(invalid);  // the root has no parent
  fs::path parent = joined.parent_path();
  std::error_code ec;
  if (parent.empty() || !fs::exists(parent, ec)) throw PathRuleError(invalid);
  fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) throw PathRuleError("Failed to resolve parent: " + ec.message());
  if (!path_within(canonical_parent, workspace)) throw PathRuleError("Path escapes workspace: " + path);
  fs::path name = joined.filename();
  // A final ".." would be appended unresolved and climb above the parent just checked.
  if (name.empty() || name == "..") throw PathRuleError(invalid);
  return canonical_parent / name;
}

}  // namespace uruz
