// The built-in tool "edit": replaces an exact piece of text in one file inside the workspace, once or everywhere.
// Stateless; any number of calls may run at once.
#pragma once

#include "tools/tool.hpp"

namespace uruz {

class EditTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  Json parameters() const override;
  asio::awaitable<ToolOutput> execute(Json args, ToolContext ctx) override;
};

}  // namespace uruz
