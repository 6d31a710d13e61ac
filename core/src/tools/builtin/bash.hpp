// The built-in tool "bash": runs one shell command line in the workspace (or in the
// context's sandbox) and returns its output and exit code. Stateless; any number of
// calls may run at once, each with its own child process.
#pragma once

#include "tools/tool.hpp"

namespace uruz {

class BashTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  Json parameters() const override;
  asio::awaitable<ToolOutput> execute(Json args, ToolContext ctx) override;
};

}  // namespace uruz
