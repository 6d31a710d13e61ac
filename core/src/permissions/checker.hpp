// The question every tool call is asked before it runs: may this tool run with
// these arguments? Implementations are shared and must be safe to call from
// several threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace uruz {

enum class PermissionDecision { Allow, Deny, Ask };

// "allow", "deny", "ask".
std::string_view permission_decision_text(PermissionDecision decision);

class PermissionChecker {
 public:
  virtual ~PermissionChecker() = default;
  virtual PermissionDecision check(const std::string& tool_name, const Json& args) const = 0;
};

using PermissionCheckerPtr = std::shared_ptr<PermissionChecker>;

}  // namespace uruz
