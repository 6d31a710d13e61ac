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

}  // namespace uruz
