// The built-in tool "write": creates or replaces one file inside the workspace with the given text, atomically.
// Stateless; any number of calls may run at once.
#pragma once

#include "tools/tool.hpp"

namespace uruz {

class WriteTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  Json parameters() const override;
  asio::awaitable<ToolOutput> execute(Json args, ToolContext ctx) override;
};

}  // namespace uruz
