#include "permissions/checker.hpp"

namespace uruz {

std::string_view permission_decision_text(PermissionDecision decision) {
  switch (decision) {
    case PermissionDecision::Allow: return "allow";
    case PermissionDecision::Deny: return "deny";
    case PermissionDecision::Ask: return "ask";
  }
  return "deny";
}

std::optional<PermissionDecision> parse_permission_decision(std::string_view text) {
  if (text == "allow") return PermissionDecision::Allow;
  if (text == "deny") return PermissionDecision::Deny;
  if (text == "ask") return PermissionDecision::Ask;
  return std::nullopt;
}

}  // namespace uruz
