/*
 * Holds the default judgements that checkers inherit. judge_paths asks judge_in, which drops the
 * setting and asks judge, so overriding one changes the layers above it.
 */
#include "permissions/checker.hpp"

namespace uruz {

std::string_view permission_decision_text(PermissionDecision decision) {
  switch (decision) {
    case PermissionDecision::Allow: return "allow";
    case PermissionDecision::Deny: return "deny";
    case PermissionDecision::Ask: return "ask";
  }
  // Reached only by a value outside the enum, which reads as a denial.
  return "deny";
}

PermissionJudgement PermissionChecker::judge_in(const std::string& tool_name, const Json& args,
                                                const CallSetting&) const {
  return judge(tool_name, args);
}

PermissionJudgement PermissionChecker::judge_paths(const std::string& tool_name, const Json& written,
                                                   const Json& reached, const CallSetting& setting) const {
  // Equal spellings need one judgement. If "secrets/k" links to "public/k", a rule denying
  // "secrets/k" still stops the call here.
  if (written != reached) {
    PermissionJudgement as_written = judge_in(tool_name, written, setting);
    if (as_written.decision == PermissionDecision::Deny) return as_written;
  }
  return judge_in(tool_name, reached, setting);
}

}  // namespace uruz
