// One spelling of a path for the permission checker: before a tool call is checked,
// the path argument of the workspace file tools is normalised lexically and, when
// it lies inside the workspace, made relative to it, so "./secrets/k",
// "<workspace>/secrets/k" and "x/../secrets/k" all read "secrets/k". A path outside
// the workspace becomes its absolute normal form. Pure; any thread.
#pragma once

#include <filesystem>
#include <string>

#include "json/json.hpp"

namespace uruz {

// The arguments with "file_path" (read, edit, patch, write) or "path" (ls, grep,
// glob) normalised; other tools and non-string values are returned unchanged.
Json normalize_permission_args(const std::string& tool_name, const Json& args, const std::filesystem::path& workspace);

// The path normalised against the workspace as above.
std::string normalize_workspace_path(const std::string& path, const std::filesystem::path& workspace);

}  // namespace uruz
