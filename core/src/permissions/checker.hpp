// The question every tool call is asked before it runs: may this tool run with
// these arguments? Implementations are shared and must be safe to call from
// several threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "process/env_map.hpp"

namespace uruz {

enum class PermissionDecision { Allow, Deny, Ask };

// "allow", "deny", "ask".
std::string_view permission_decision_text(PermissionDecision decision);

// A decision with the reason for a denial when the checker has more to say than
// that a rule forbids the call; `reason` is empty otherwise.
struct PermissionJudgement {
  PermissionDecision decision = PermissionDecision::Ask;
  std::string reason;
};

// What a call meets when its tool runs it, beyond its arguments.
struct CallSetting {
  // The environment a bash command starts with; null when it is not known (a
  // sandbox runs the command, or the caller cannot tell).
  std::shared_ptr<const EnvMap> command_environment;
};

class PermissionChecker {
 public:
  virtual ~PermissionChecker() = default;
  virtual PermissionDecision check(const std::string& tool_name, const Json& args) const = 0;
  // The decision of `check` with its reason; checkers that give reasons override it.
  virtual PermissionJudgement judge(const std::string& tool_name, const Json& args) const {
    return PermissionJudgement{check(tool_name, args), {}};
  }
  // The judgement of a call its tool runs in `setting`. This one asks `judge`.
  virtual PermissionJudgement judge_in(const std::string& tool_name, const Json& args,
                                       const CallSetting& setting) const;
  // A file tool's call judged by both spellings of its path: `written`, the
  // arguments with the path as the model wrote it, and `reached`, with the file it
  // leads to once links are followed. What denies either denies; otherwise
  // `reached` decides. This one asks `judge_in` of each.
  virtual PermissionJudgement judge_paths(const std::string& tool_name, const Json& written, const Json& reached,
                                          const CallSetting& setting) const;
};

using PermissionCheckerPtr = std::shared_ptr<PermissionChecker>;

}  // namespace uruz
