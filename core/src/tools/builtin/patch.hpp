// The built-in tool "patch": applies the hunks of a unified diff to one file inside the workspace.
// Stateless; any number of calls may run at once.
#pragma once

#include "tools/tool.hpp"

namespace uruz {

class PatchTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  Json parameters() const override;
  asio::awaitable<ToolOutput> execute(Json args, ToolContext ctx) override;
};

}  // namespace uruz
