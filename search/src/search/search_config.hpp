// The settings of the web meta-search (the configuration's `search` section): the
// time limit of a search, the health monitor that suspends failing engines, and
// each engine's switch, weight and own time limit. Plain values; the search gives
// them meaning. Each key takes its default on its own when absent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "json/json.hpp"

namespace uruz {

class JsonNode;

struct SearchHealthConfig {
  uint32_t max_failures = 3;      // failures before an engine is suspended
  uint64_t suspend_seconds = 60;  // length of a suspension
};

struct SearchEngineConfig {
  bool enabled = true;
  double weight = 1.0;              // ranking weight of the engine's results
  std::optional<uint64_t> timeout;  // seconds
};

struct SearchConfig {
  uint64_t timeout = 10;  // seconds
  std::optional<SearchHealthConfig> health;
  std::map<std::string, SearchEngineConfig> engine;  // by engine name
};

// Keys "maxFailures", "suspendSeconds", "enabled", "weight", "timeout", "health",
// "engine"; unset optionals are left out.
void to_json(OrderedJson& out, const SearchHealthConfig& config);
void to_json(OrderedJson& out, const SearchEngineConfig& config);
void to_json(OrderedJson& out, const SearchConfig& config);

// Throw JsonReadError.
SearchHealthConfig search_health_config_from_json(const JsonNode& node);
SearchEngineConfig search_engine_config_from_json(const JsonNode& node);
SearchConfig search_config_from_json(const JsonNode& node);

}  // namespace uruz
