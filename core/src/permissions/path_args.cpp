#include "permissions/path_args.hpp"

#include <algorithm>

#include "text/ascii_case.hpp"

namespace uruz {
namespace {

namespace fs = std::filesystem;

// The normal form without a trailing separator (except for the root itself).
fs::path tidy(const fs::path& path) {
  fs::path out = path.lexically_normal();
  std::string text = out.generic_string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

const char* path_key(const std::string& tool_name) {
  const std::string name = text::ascii_lower(tool_name);
  if (name == "read" || name == "edit" || name == "patch" || name == "write") return "file_path";
  if (name == "ls" || name == "grep" || name == "glob") return "path";
  return nullptr;
}

bool is_glob(const std::string& tool_name) { return text::ascii_lower(tool_name) == "glob"; }

const std::string* string_at(const Json& args, const char* key) {
  auto it = args.find(key);
  return it == args.end() || !it->is_string() ? nullptr : it->get_ptr<const std::string*>();
}

// `args` with the path argument `path` (which stands for the given one, or for the
// workspace when a glob has none) spelled for the rules. A glob's pattern, in which
// a backslash parts components as "/" does, is judged below that path.
Json spelled(const std::string& tool_name, Json args, const char* key, const std::optional<std::string>& path,
             const fs::path& workspace) {
  if (path && args.contains(key)) args[key] = normalize_workspace_path(*path, workspace);
  if (!is_glob(tool_name)) return args;
  const std::string* pattern = string_at(args, "pattern");
  if (!pattern) return args;
  std::string glob = *pattern;
  std::replace(glob.begin(), glob.end(), '\\', '/');
  const fs::path root = path ? fs::path(*path) : fs::path(".");
  args["pattern"] = normalize_workspace_path((root / glob).string(), workspace);
  return args;
}

// The path argument: the given text, or nullopt when it is absent (a glob then
// searches the workspace). False when the arguments have no path to spell.
bool path_argument(const std::string& tool_name, const Json& args, const char*& key, std::optional<std::string>& path) {
  key = path_key(tool_name);
  if (!key || !args.is_object()) return false;
  if (const std::string* given = string_at(args, key)) path = *given;
  return path || is_glob(tool_name);
}

}  // namespace

bool has_path_argument(const std::string& tool_name) { return path_key(tool_name) != nullptr; }

std::string normalize_workspace_path(const std::string& path, const fs::path& workspace) {
  if (path.empty()) return path;
  const fs::path root = tidy(workspace.is_absolute() ? workspace : fs::absolute(workspace));
  fs::path full = fs::path(path).is_absolute() ? fs::path(path) : root / path;
  full = tidy(full);
  if (!inside(full, root)) return full.generic_string();
  fs::path relative = full.lexically_relative(root);
  return relative.empty() ? std::string(".") : relative.generic_string();
}

Json normalize_permission_args(const std::string& tool_name, const Json& args, const fs::path& workspace) {
  const char* key = nullptr;
  std::optional<std::string> path;
  if (!path_argument(tool_name, args, key, path)) return args;
  return spelled(tool_name, args, key, path, workspace);
}

Json reached_permission_args(const std::string& tool_name, const Json& args, const fs::path& workspace,
                             const PathReach& reach) {
  const char* key = nullptr;
  std::optional<std::string> path;
  if (!path_argument(tool_name, args, key, path)) return args;
  if (auto reached = reach(path.value_or("."))) path = reached->string();
  return spelled(tool_name, args, key, path, workspace);
}

Json opened_permission_args(const std::string& tool_name, const Json& args, const fs::path& opened,
                            const fs::path& workspace) {
  const char* key = path_key(tool_name);
  if (!key || !args.is_object()) return args;
  Json out = args;
  out[key] = opened.string();
  return spelled(tool_name, std::move(out), key, opened.string(), workspace);
}

}  // namespace uruz
