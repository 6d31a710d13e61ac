/*
 * Adds up to two tools to the registry, each under its own switch; the search tool goes in first
 * and needs no model client.
 */
#include "tools/builtin/agentic_tools.hpp"

#include "llm/client_slot.hpp"
#include "log.hpp"
#include "tools/builtin/agentic_parse.hpp"
#include "tools/builtin/agentic_search.hpp"
#include "tools/registry.hpp"
#include "tools/tool_services.hpp"

namespace uruz {

void register_agentic_tools(ToolRegistry& registry, std::shared_ptr<const LlmClientSlot> client, bool search_enabled,
                            bool parse_enabled, const ToolServices& services) {
  if (search_enabled)
    registry.register_builtin(
        std::make_shared<AgenticSearchTool>(services.agentic_search_config, services.document_parsers));
  if (!parse_enabled) return;
  // A null slot and a slot holding no client are treated alike; the search tool registered above
  // stays.
  if (!client || !client->get()) {
    log::info("agentic_parse is not registered: no model client");
    return;
  }
  registry.register_builtin(std::make_shared<AgenticParseTool>(std::move(client), services));
}

}  // namespace uruz
