// The built-in tool "ls": lists one directory, directories first, with kinds and sizes.
// Stateless; any number of calls may run at once.
#pragma once

#include "tools/tool.hpp"

namespace uruz {

// A byte count as ls shows it: "12B", "1.5KB", "1024.0KB", "2.0MB", "1.0GB".
std::string size_text(uint64_t bytes);

class LsTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  Json parameters() const override;
  asio::awaitable<ToolOutput> execute(Json args, ToolContext ctx) override;
};

}  // namespace uruz
