// Settings of the long-term agent memory: relevance scoring, capacities and the
// optional pruning of old items. Filled from the configuration's `memory` section;
// each key takes its default on its own when absent. Plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "json/json.hpp"

namespace uruz {

class JsonNode;

struct RelevanceConfig {
  float decay_days = 30.0f;
  float importance_weight = 0.7f;
  float recency_weight = 0.3f;
};

struct PrunePolicy {
  uint32_t max_age_days = 90;
  float min_importance_to_keep = 0.5f;
  size_t max_items = 0;
};

struct MemoryConfig {
  RelevanceConfig relevance;
  size_t max_short_term = 100;
  size_t max_working = 10;
  std::optional<PrunePolicy> prune_policy;
  uint64_t prune_interval_secs = 3600;
};

// Keys "decayDays", "importanceWeight", "recencyWeight", "maxAgeDays",
// "minImportanceToKeep", "maxItems", "relevance", "maxShortTerm", "maxWorking",
// "prunePolicy" (left out when unset), "pruneIntervalSecs".
void to_json(OrderedJson& out, const RelevanceConfig& config);
void to_json(OrderedJson& out, const PrunePolicy& policy);
void to_json(OrderedJson& out, const MemoryConfig& config);

// Throw JsonReadError.
RelevanceConfig relevance_config_from_json(const JsonNode& node);
PrunePolicy prune_policy_from_json(const JsonNode& node);
MemoryConfig memory_config_from_json(const JsonNode& node);

}  // namespace uruz
