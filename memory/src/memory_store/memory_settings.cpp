/*
 * Converts the relevance weights and the pruning policy to JSON objects and back. Each reader
 * starts from a struct holding the defaults and overwrites the fields whose keys are present, as
 * the D mark in its shape allows.
 */
#include "memory_store/memory_settings.hpp"

#include "json/json_read.hpp"

namespace uruz {

using json::read_record;
using json::RecordShape;

namespace {
using json::presence_marks::D;
}

void to_json(OrderedJson& out, const RelevanceConfig& config) {
  out = OrderedJson::object();
  out["decayDays"] = config.decay_days;
  out["importanceWeight"] = config.importance_weight;
  out["recencyWeight"] = config.recency_weight;
}

void to_json(OrderedJson& out, const PrunePolicy& policy) {
  out = OrderedJson::object();
  out["maxAgeDays"] = policy.max_age_days;
  out["minImportanceToKeep"] = policy.min_importance_to_keep;
  out["maxItems"] = policy.max_items;
}

RelevanceConfig relevance_config_from_json(const JsonNode& node) {
  static const RecordShape& shape =
      *new RecordShape{"struct RelevanceConfig", {{"decayDays", D}, {"importanceWeight", D}, {"recencyWeight", D}}};
  RelevanceConfig out;
  read_record(node, shape, [&](size_t i, const JsonNode& v) {
    // Listed in the order of the keys in the shape: `i` is 1 for "importanceWeight" and must pick
    // the second pointer. The three are of one type, so a wrong order would compile and swap
    // weights.
    float* fields[] = {&out.decay_days, &out.importance_weight, &out.recency_weight};
    *fields[i] = json::read_f32(v);
  });
  return out;
}

PrunePolicy prune_policy_from_json(const JsonNode& node) {
  static const RecordShape& shape =
      *new RecordShape{"struct PrunePolicy", {{"maxAgeDays", D}, {"minImportanceToKeep", D}, {"maxItems", D}}};
  PrunePolicy out;
  read_record(node, shape, [&](size_t i, const JsonNode& v) {
    // The cases follow the shape's key order; each field has its own integer or float reader.
    switch (i) {
      case 0: out.max_age_days = json::read_u32(v); break;
      case 1: out.min_importance_to_keep = json::read_f32(v); break;
      case 2: out.max_items = json::read_usize(v); break;
    }
  });
  return out;
}

}  // namespace uruz
