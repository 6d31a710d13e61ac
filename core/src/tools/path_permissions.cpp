/*
 * Puts a tool call's path before the permission rules, first by spelling it in the arguments
 * before the call, then by judging the path that was really opened. with_checker builds up the
 * rules, and opened_check wraps them in a callback that turns a refusal into an exception.
 */
#include "tools/path_permissions.hpp"

#include <fmt/format.h>

#include "path_rules.hpp"
#include "permissions/path_args.hpp"

namespace uruz {

namespace fs = std::filesystem;

PathSpellings spell_paths(const std::string& tool_name, const Json& args, const fs::path& workspace) {
  PathReach reach = [&](const std::string& path) -> std::optional<fs::path> {
    try {
      return reached_path(workspace, path);
    } catch (const PathRuleError&) {
      // Outside the workspace, or not walkable: the tool refuses it on its own.
      return std::nullopt;
    }
  };
  return PathSpellings{normalize_permission_args(tool_name, args, workspace),
                       reached_permission_args(tool_name, args, workspace, reach)};
}

// The first checker that answers Deny settles it; other decisions pass here, and null checkers are
// skipped.
std::optional<std::string> OpenedPathRules::refusal(const std::string& tool, const Json& args,
                                                    const fs::path& opened) const {
  const Json judged = opened_permission_args(tool, args, opened, workspace);
  for (const auto& checker : checkers) {
    if (!checker || checker->judge(tool, judged).decision != PermissionDecision::Deny) continue;
    return fmt::format("Permission denied: Tool '{}' is blocked by permission policy (the path reaches {}).", tool,
                       normalize_workspace_path(opened.string(), workspace));
  }
  return std::nullopt;
}

// Works on a copy, so holders of the old `rules` see no change. `workspace` is used only when
// `rules` is null.
std::shared_ptr<const OpenedPathRules> with_checker(const std::shared_ptr<const OpenedPathRules>& rules,
                                                    const fs::path& workspace, PermissionCheckerPtr checker) {
  auto out = std::make_shared<OpenedPathRules>(rules ? *rules : OpenedPathRules{workspace, {}});
  out->checkers.push_back(std::move(checker));
  return out;
}

// The callback owns its tool name and arguments and shares the rules, so it may outlive the
// caller's own.
OpenedCheck opened_check(std::shared_ptr<const OpenedPathRules> rules, std::string tool, Json args) {
  if (!rules || rules->checkers.empty()) return {};
  return [rules = std::move(rules), tool = std::move(tool), args = std::move(args)](const fs::path& opened) {
    if (auto refusal = rules->refusal(tool, args, opened)) throw AccessRefused(std::move(*refusal));
  };
}

}  // namespace uruz
