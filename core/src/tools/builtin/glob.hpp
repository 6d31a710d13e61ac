// The built-in tool "glob": lists the paths below a workspace directory that match
// a path glob ("**/*.rs"), sorted, relative to the workspace. Ignore files play no
// part. Stateless; any number of calls may run at once. The listing runs on the
// blocking pool.
#pragma once

#include "tools/tool.hpp"

namespace uruz {

class GlobTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  Json parameters() const override;
  asio::awaitable<ToolOutput> execute(Json args, ToolContext ctx) override;
};

}  // namespace uruz
