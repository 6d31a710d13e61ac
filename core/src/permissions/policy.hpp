// The rule-list permission checker: deny rules win over allow rules, allow rules
// over ask rules, and a call no rule names gets the default decision. Read from
// JSON (session files) and YAML (agent definitions). Immutable once shared; `check`
// may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "json/json.hpp"
#include "permissions/checker.hpp"
#include "permissions/rule.hpp"

namespace YAML {
class Node;
}

namespace uruz {

class JsonNode;

class PermissionPolicy final : public PermissionChecker {
 public:
  std::vector<PermissionRule> deny;
  std::vector<PermissionRule> allow;
  std::vector<PermissionRule> ask;
  PermissionDecision default_decision = PermissionDecision::Ask;
  bool enabled = true;

  // No rules, ask by default.
  PermissionPolicy() = default;
  // No rules, allow by default.
  static PermissionPolicy permissive();

  // Appends a deny rule made from `rule` and returns the policy.
  PermissionPolicy with_deny(std::string rule) &&;

  PermissionDecision check(const std::string& tool_name, const Json& args) const override;
  // `judge_in` without a setting: a bash command's environment is not known.
  PermissionJudgement judge(const std::string& tool_name, const Json& args) const override;
  // A bash call that a deny rule names only because its command's programs cannot
  // all be known is denied with the reason "the command's program cannot be
  // checked against the deny rules (...)", saying why. The command's variables
  // take their values from the setting's environment.
  PermissionJudgement judge_in(const std::string& tool_name, const Json& args,
                               const CallSetting& setting) const override;
  // A deny rule that names either spelling denies; the allow and ask rules and the
  // default decision judge `reached` alone, so a path reached through a link is
  // allowed only where the file it reaches is.
  PermissionJudgement judge_paths(const std::string& tool_name, const Json& written, const Json& reached,
                                  const CallSetting& setting) const override;
};

void to_json(OrderedJson& out, const PermissionPolicy& policy);
// Keys in any order, unknown keys skipped, absent keys defaulted, repeats refused.
PermissionPolicy permission_policy_from_json(const JsonNode& node);
PermissionPolicy permission_policy_from_yaml(const YAML::Node& node);

// The decision's JSON form; reading accepts exactly "allow", "deny", "ask".
PermissionDecision permission_decision_from_json(const JsonNode& node);

}  // namespace uruz
