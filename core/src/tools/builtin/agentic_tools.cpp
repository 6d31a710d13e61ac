#include "tools/builtin/agentic_tools.hpp"

#include "tools/builtin/agentic_search.hpp"
#include "tools/registry.hpp"
#include "tools/tool_services.hpp"

namespace uruz {

void register_agentic_tools(ToolRegistry& registry, [[maybe_unused]] std::shared_ptr<LlmClient> client,
                            bool search_enabled, [[maybe_unused]] bool parse_enabled, const ToolServices& services) {
  if (search_enabled)
    registry.register_builtin(
        std::make_shared<AgenticSearchTool>(services.agentic_search_config, services.document_parsers));
}

}  // namespace uruz
