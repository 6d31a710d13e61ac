// The permission rules' view of the paths the file tools reach. Before a call runs,
// its path is spelled twice for the rules and the hook path patterns: as written
// (normalised, permissions/path_args.hpp) and by the file it reaches once links
// inside the workspace are followed. Once a tool has opened what its path names,
// the path its descriptor names is judged again by the rules of the run it works
// for (`OpenedPathRules`, carried by the call's ToolContext), so a link swapped in
// after the call was admitted does not lead it to a denied file.
//
// Spelling walks the file system (blocking: the blocking pool); the rules are
// immutable once shared and may be asked from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "permissions/checker.hpp"
#include "tools/workspace_file.hpp"

namespace uruz {

struct PathSpellings {
  Json written;  // the path as the model wrote it, one spelling of it
  Json reached;  // the path of the file it leads to; `written` where that cannot be told
};

// The spellings of a call's arguments; the arguments themselves twice for a tool
// without a path argument. `workspace` is canonical.
PathSpellings spell_paths(const std::string& tool_name, const Json& args, const std::filesystem::path& workspace);

struct OpenedPathRules {
  std::filesystem::path workspace;  // canonical
  std::vector<PermissionCheckerPtr> checkers;

  // "Permission denied: Tool '{tool}' is blocked by permission policy (the path
  // reaches {path}).", when a checker denies the call with `args` whose path is
  // `opened` (canonical); nothing otherwise.
  std::optional<std::string> refusal(const std::string& tool, const Json& args,
                                     const std::filesystem::path& opened) const;
};

// `rules` with `checker` asked after its own checkers; rules of their own on
// `workspace` when there are none.
std::shared_ptr<const OpenedPathRules> with_checker(const std::shared_ptr<const OpenedPathRules>& rules,
                                                    const std::filesystem::path& workspace,
                                                    PermissionCheckerPtr checker);

// What a file tool's call asks of what it opens: an empty check without rules;
// otherwise one that throws AccessRefused with the refusal.
OpenedCheck opened_check(std::shared_ptr<const OpenedPathRules> rules, std::string tool, Json args);

}  // namespace uruz
