// The built-in tool "read": a window of a text file's lines inside the workspace,
// each line numbered. Stateless; any number of calls may run at once.
#pragma once

#include "tools/tool.hpp"

namespace uruz {

class ReadTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  Json parameters() const override;
  asio::awaitable<ToolOutput> execute(Json args, ToolContext ctx) override;
};

}  // namespace uruz
