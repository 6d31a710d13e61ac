// One spelling of a path for the permission checker: before a tool call is checked,
// the path argument of the workspace file tools is normalised lexically and, when
// it lies inside the workspace, made relative to it, so "./secrets/k",
// "<workspace>/secrets/k" and "x/../secrets/k" all read "secrets/k". A path outside
// the workspace becomes its absolute normal form. A glob's pattern is judged joined
// to its search root: {"pattern": "*", "path": "secrets"} reads "secrets/*".
//
// The same arguments can be spelled by where their path leads once its links are
// followed (the caller says where, through a `PathReach`), and at the path a tool
// has opened. Pure apart from what the caller's `PathReach` does; any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "json/json.hpp"

namespace uruz {

// Where the path argument `path` leads once its links are followed: an absolute
// path, or nullopt when that cannot be told (the path is then judged as written).
using PathReach = std::function<std::optional<std::filesystem::path>(const std::string& path)>;

// The arguments with "file_path" (read, edit, patch, write) or "path" (ls, grep,
// glob) normalised, and a glob's "pattern" joined to its search root ("path", or
// the workspace) and normalised; other tools and non-string values are returned
// unchanged.
Json normalize_permission_args(const std::string& tool_name, const Json& args, const std::filesystem::path& workspace);

// The same after the path argument (a glob's search root: "path", or the
// workspace) is led through `reach`.
Json reached_permission_args(const std::string& tool_name, const Json& args, const std::filesystem::path& workspace,
                             const PathReach& reach);

// The arguments with their path argument (a glob's search root) replaced by
// `opened`, what the tool opened for it, and normalised; `args` unchanged for a
// tool without a path argument.
Json opened_permission_args(const std::string& tool_name, const Json& args, const std::filesystem::path& opened,
                            const std::filesystem::path& workspace);

// Whether the tool's calls have a path argument spelled as above (read, edit,
// patch, write, ls, grep, glob).
bool has_path_argument(const std::string& tool_name);

// The path normalised against the workspace as above.
std::string normalize_workspace_path(const std::string& path, const std::filesystem::path& workspace);

}  // namespace uruz
