// The built-in tool "agentic_parse": reads one file of the workspace into a
// document (through the session's parsers, else as UTF-8 text up to the default
// parser's size limit), and answers with a Markdown report of its statistics, the
// default parser's settings and a summary shaped by the parse strategy. A call
// with a `query` also sends the document, rendered within `max_chars` characters,
// to the model and appends its answer. The file is opened once, by the workspace
// tools' confined open, and read from that descriptor. The tool keeps no state
// between calls; any number of calls may run at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "tools/builtin/agentic_parse_report.hpp"
#include "tools/tool.hpp"

namespace uruz {

class LlmClientSlot;
class DocumentParserRegistry;
struct AgenticParseConfig;
struct DefaultParserConfig;
struct ToolServices;

struct AgenticParseArgs {
  std::string path;
  std::optional<std::string> query;  // an empty text counts as given
  ParseStrategy strategy;
  size_t max_chars = 8000;
};

// The call's arguments, `strategy` and `max_chars` falling back on the settings
// (when given) and then on auto and 8000. Throws Error "path parameter is required"
// when `path` is not a string.
AgenticParseArgs read_agentic_parse_args(const Json& args, const AgenticParseConfig* config);

class AgenticParseTool final : public Tool {
 public:
  // The client `client` holds when a call starts (the session's) answers its query;
  // the slot must not be null. Of the services the tool keeps the agentic parse
  // settings, the default parser's settings and the parsers.
  AgenticParseTool(std::shared_ptr<const LlmClientSlot> client, const ToolServices& services);

  std::string name() const override;
  std::string description() const override;
  Json parameters() const override;
  // Fails the call (throws Error) for a missing path or one that cannot be
  // resolved inside the workspace; every other outcome is an output.
  asio::awaitable<ToolOutput> execute(Json args, ToolContext ctx) override;

 private:
  std::shared_ptr<const LlmClientSlot> client_;
  std::shared_ptr<const AgenticParseConfig> config_;
  std::shared_ptr<const DefaultParserConfig> parser_config_;
  std::shared_ptr<const DocumentParserRegistry> parsers_;
};

}  // namespace uruz
