#include "permissions/path_args.hpp"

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
  std::string name = tool_name;
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (name == "read" || name == "edit" || name == "patch" || name == "write") return "file_path";
  if (name == "ls" || name == "grep" || name == "glob") return "path";
  return nullptr;
}

}  // namespace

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
  const char* key = path_key(tool_name);
  if (!key || !args.is_object()) return args;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return args;
  Json out = args;
  out[key] = normalize_workspace_path(it->get<std::string>(), workspace);
  return out;
}

}  // namespace uruz
