// The built-in tool "grep": searches the text files below a workspace directory for
// lines matching a regular expression, honouring ignore files, and shows each
// matching line with its path, line number and optional context. Stateless; any
// number of calls may run at once. The search runs on the blocking pool.
#pragma once

#include "tools/tool.hpp"

namespace uruz {

class GrepTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  Json parameters() const override;
  asio::awaitable<ToolOutput> execute(Json args, ToolContext ctx) override;
};

}  // namespace uruz
