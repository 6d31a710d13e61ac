// What a run asks of the session's skills before a tool call: whether the active
// instruction skills let the tool run. The skill registry implements it; a run
// without one lets every tool through. Safe to call from several tasks at once.
#pragma once

#include <memory>
#include <string>

namespace uruz {

class ToolAllowList {
 public:
  virtual ~ToolAllowList() = default;
  // True when no active instruction skill declares allowed tools, or at least one
  // of them allows `tool` (a skill without a list allows every tool).
  virtual bool is_tool_allowed(const std::string& tool) const = 0;
};

using ToolAllowListPtr = std::shared_ptr<ToolAllowList>;

}  // namespace uruz
