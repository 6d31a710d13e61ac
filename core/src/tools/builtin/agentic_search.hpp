// The built-in tool "agentic_search": a workspace search driven by a
// natural-language query. It turns the query into keywords, walks the workspace
// and reads every candidate as text lines (through the session's document parsers
// when it has them), then answers in one of three modes: fast (ranked files with
// their hit lines), deep (ranked evidence regions) or filename_only (file names
// that hold a keyword). Keeps nothing between calls; any number of calls may run at
// once, each walking and reading as one task on the blocking pool.
#pragma once

#include <memory>

#include "tools/tool.hpp"

namespace uruz {

struct AgenticSearchConfig;
class DocumentParserRegistry;

class AgenticSearchTool final : public Tool {
 public:
  // Either may be null: without settings the built-in defaults apply, without
  // parsers files are read as plain UTF-8 text.
  AgenticSearchTool(std::shared_ptr<const AgenticSearchConfig> config,
                    std::shared_ptr<const DocumentParserRegistry> parsers);

  std::string name() const override;
  std::string description() const override;
  Json parameters() const override;
  // Fails with "query parameter is required" without a text query, and with
  // "Search task failed: {}" ("File search task failed: {}" in filename mode) when
  // the blocking task does.
  asio::awaitable<ToolOutput> execute(Json args, ToolContext ctx) override;

 private:
  std::shared_ptr<const AgenticSearchConfig> config_;
  std::shared_ptr<const DocumentParserRegistry> parsers_;
};

}  // namespace uruz
