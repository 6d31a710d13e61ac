// The settings a memory store and the agent memory read from the configuration:
// the weights of the relevance score and the pruning policy. Read from JSON objects
// with camel-case keys, each key taking its default on its own. Plain values.
#pragma once

#include <cstdint>

#include "json/json.hpp"

namespace uruz {

class JsonNode;

struct RelevanceConfig {
  float decay_days = 30.0f;
  float importance_weight = 0.7f;
  float recency_weight = 0.3f;
};

struct PrunePolicy {
  // Items older than this are candidates for removal...
  uint32_t max_age_days = 90;
  // ...and are removed when their importance is below this.
  float min_importance_to_keep = 0.5f;
  // The most items kept after the age step; 0 means no limit.
  uint64_t max_items = 0;
};

// Keys "decayDays", "importanceWeight", "recencyWeight"; "maxAgeDays",
// "minImportanceToKeep", "maxItems".
void to_json(OrderedJson& out, const RelevanceConfig& config);
void to_json(OrderedJson& out, const PrunePolicy& policy);

// Throw JsonReadError.
RelevanceConfig relevance_config_from_json(const JsonNode& node);
PrunePolicy prune_policy_from_json(const JsonNode& node);

}  // namespace uruz
