/*
 * Judges a tool call by trying the deny, allow and ask lists in that order, and converts the
 * policy to and from its stored form. The checks funnel into `judge_in`: `check` keeps only the
 * decision from `judge`, `judge` supplies an empty setting, and `judge_paths` may first run a deny
 * pass over the arguments as written. Deny rules are handed over as one list, while the grant
 * lists are tried rule by rule. YAML input is turned into a JSON node first, so both formats obey
 * the same reading rules.
 */
#include "permissions/policy.hpp"

#include <array>

#include <fmt/format.h>

#include "json/json_read.hpp"
#include "json/yaml_node.hpp"

namespace uruz {
namespace {

// A name's position is cast straight to PermissionDecision, so this order must stay in step with
// the enumerators' values.
constexpr std::array<std::string_view, 3> kDecisions = {"allow", "deny", "ask"};

bool any_grants(const std::vector<PermissionRule>& rules, const std::string& tool_name, const Json& args) {
  for (const auto& rule : rules)
    if (rule.matches(tool_name, args, PermissionRule::Side::Grant)) return true;
  return false;
}

// Starting from an array makes an empty list come out as [] and not null.
OrderedJson rules_json(const std::vector<PermissionRule>& rules) {
  OrderedJson out = OrderedJson::array();
  for (const auto& rule : rules) out.push_back(rule);
  return out;
}

}  // namespace

PermissionPolicy PermissionPolicy::permissive() {
  PermissionPolicy policy;
  policy.default_decision = PermissionDecision::Allow;
  return policy;
}

// Callable only on an rvalue, as in permissive().with_deny("Bash(rm:*)"), because the policy is
// moved out into the result.
PermissionPolicy PermissionPolicy::with_deny(std::string rule) && {
  deny.emplace_back(std::move(rule));
  return std::move(*this);
}

PermissionDecision PermissionPolicy::check(const std::string& tool_name, const Json& args) const {
  return judge(tool_name, args).decision;
}

PermissionJudgement PermissionPolicy::judge(const std::string& tool_name, const Json& args) const {
  return judge_in(tool_name, args, CallSetting{});
}

PermissionJudgement PermissionPolicy::judge_in(const std::string& tool_name, const Json& args,
                                               const CallSetting& setting) const {
  // A disabled policy allows the call before any list is read, deny rules included.
  if (!enabled) return {PermissionDecision::Allow, {}};
  // A rule that names the call outright decides before one that cannot check it.
  std::string unchecked;
  if (deny_rules_match(deny, tool_name, args, &unchecked, setting)) {
    if (unchecked.empty()) return {PermissionDecision::Deny, {}};
    return {PermissionDecision::Deny,
            fmt::format("the command's program cannot be checked against the deny rules ({})", unchecked)};
  }
  // A call named by both lists is allowed without asking, since the first list that matches
  // decides.
  if (any_grants(allow, tool_name, args)) return {PermissionDecision::Allow, {}};
  if (any_grants(ask, tool_name, args)) return {PermissionDecision::Ask, {}};
  return {default_decision, {}};
}

PermissionJudgement PermissionPolicy::judge_paths(const std::string& tool_name, const Json& written,
                                                  const Json& reached, const CallSetting& setting) const {
  // Equal spellings need one pass only. The `enabled` test belongs here too: without it the deny
  // pass below would still refuse calls under a disabled policy.
  if (!enabled || written == reached) return judge_in(tool_name, reached, setting);
  if (deny_rules_match(deny, tool_name, written, nullptr, setting)) return {PermissionDecision::Deny, {}};
  return judge_in(tool_name, reached, setting);
}

void to_json(OrderedJson& out, const PermissionPolicy& policy) {
  out = OrderedJson::object();
  out["deny"] = rules_json(policy.deny);
  out["allow"] = rules_json(policy.allow);
  out["ask"] = rules_json(policy.ask);
  out["default_decision"] = permission_decision_text(policy.default_decision);
  out["enabled"] = policy.enabled;
}

PermissionDecision permission_decision_from_json(const JsonNode& node) {
  return static_cast<PermissionDecision>(json::read_variant_name(node, kDecisions));
}

PermissionPolicy permission_policy_from_json(const JsonNode& node) {
  using json::Presence;
  PermissionPolicy policy;
  const json::RecordShape shape{"struct PermissionPolicy",
                                {{"deny", Presence::Defaulted},
                                 {"allow", Presence::Defaulted},
                                 {"ask", Presence::Defaulted},
                                 {"default_decision", Presence::Defaulted},
                                 {"enabled", Presence::Defaulted}}};
  // The case numbers are positions in `shape`, so a new field must be added to both. An absent
  // field keeps its member initialiser: {} gives no rules, Ask and enabled.
  json::read_record(node, shape, [&](size_t field, const JsonNode& value) {
    switch (field) {
      case 0: policy.deny = json::read_list(value, permission_rule_from_json); break;
      case 1: policy.allow = json::read_list(value, permission_rule_from_json); break;
      case 2: policy.ask = json::read_list(value, permission_rule_from_json); break;
      case 3: policy.default_decision = permission_decision_from_json(value); break;
      case 4: policy.enabled = json::read_bool(value); break;
    }
  });
  return policy;
}

PermissionPolicy permission_policy_from_yaml(const YAML::Node& node) {
  return permission_policy_from_json(yaml_to_node(node));
}

}  // namespace uruz
