// Registers the agentic research tools a session offers when its configuration
// enables them, as built-in tools of the session's registry.
#pragma once

#include <memory>

namespace uruz {

class LlmClientSlot;
class ToolRegistry;
struct ToolServices;

// "agentic_search" when `search_enabled`, given the session's search settings and
// document parsers from `services`; "agentic_parse" when `parse_enabled`, holding
// the session's client `client` and the parse settings, the default parser's
// settings and the parsers (without a client it is left out, with an info line).
void register_agentic_tools(ToolRegistry& registry, std::shared_ptr<const LlmClientSlot> client, bool search_enabled,
                            bool parse_enabled, const ToolServices& services);

}  // namespace uruz
