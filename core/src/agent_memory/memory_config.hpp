// Settings of the long-term agent memory: relevance scoring, capacities and the
// optional pruning of old items. Filled from the configuration's `memory` section;
// each key takes its default on its own when absent. Plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "json/json.hpp"
#include "memory_store/memory_settings.hpp"

namespace uruz {

class JsonNode;

struct MemoryConfig {
  RelevanceConfig relevance;
  size_t max_short_term = 100;
  size_t max_working = 10;
  std::optional<PrunePolicy> prune_policy;
  uint64_t prune_interval_secs = 3600;
};

// Keys "relevance", "maxShortTerm", "maxWorking", "prunePolicy" (left out when
// unset), "pruneIntervalSecs".
void to_json(OrderedJson& out, const MemoryConfig& config);

// Throws JsonReadError.
MemoryConfig memory_config_from_json(const JsonNode& node);

}  // namespace uruz
