// What a session gives its tools when they are registered, as opposed to what each
// call brings (ToolContext): the sandbox and environment of shell commands, the
// settings of the research tools and the session's document parsers. Set once, before
// the executor that holds it is shared; tools take the pieces they use in their
// constructors and never see the rest.
#pragma once

#include <memory>

#include "process/env_map.hpp"
#include "tools/sandbox.hpp"

namespace uruz {

struct SearchConfig;
struct AgenticSearchConfig;
struct AgenticParseConfig;
struct DefaultParserConfig;
class DocumentParserRegistry;

struct ToolServices {
  // When present, bash runs its commands through it instead of a local shell.
  BashSandboxPtr sandbox;
  // Extra environment variables for commands the bash tool starts locally.
  std::shared_ptr<const EnvMap> command_env;
  // Settings of the web search tool; none without a `search` section.
  std::shared_ptr<const SearchConfig> search_config;
  std::shared_ptr<const AgenticSearchConfig> agentic_search_config;
  std::shared_ptr<const AgenticParseConfig> agentic_parse_config;
  std::shared_ptr<const DefaultParserConfig> default_parser_config;
  std::shared_ptr<const DocumentParserRegistry> document_parsers;
};

}  // namespace uruz
