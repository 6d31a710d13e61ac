// The built-in tool "web_fetch": fetches one http or https URL with a GET and
// hands back the page as Markdown, as plain text or as the body itself. Every
// outcome, failures included, is a ToolOutput. Each call uses a client of its own;
// the tool keeps no state, so any number of calls may run at once.
#pragma once

#include <cstdint>

#include "tools/tool.hpp"

namespace uruz {

// The call's time-out in whole seconds: its "timeout" when that is a
// non-negative whole number, else 30; at most 120. 0 is a time-out at once.
uint64_t web_fetch_timeout(const Json& args);

class WebFetchTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  Json parameters() const override;
  asio::awaitable<ToolOutput> execute(Json args, ToolContext ctx) override;
};

}  // namespace uruz
