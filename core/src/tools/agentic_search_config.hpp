// The configuration section of the agentic workspace search tool
// (`agenticSearch`): whether the tool is offered, its default mode and the size of
// its answers. A plain value; each key takes its default on its own when absent.
#pragma once

#include <cstddef>
#include <string>

#include "json/json.hpp"

namespace uruz {

class JsonNode;

struct AgenticSearchConfig {
  bool enabled = true;
  std::string default_mode = "fast";
  size_t max_results = 10;
  size_t context_lines = 2;
};

// Keys "enabled", "defaultMode", "maxResults", "contextLines".
void to_json(OrderedJson& out, const AgenticSearchConfig& config);

// Throws JsonReadError.
AgenticSearchConfig agentic_search_config_from_json(const JsonNode& node);

}  // namespace uruz
