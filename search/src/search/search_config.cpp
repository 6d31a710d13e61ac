/*
 * Converts the search settings to ordered JSON and back. Each reader gives read_record a shape
 * that lists the known keys, and the callback gets a field's index in that list, so the key order
 * of a shape and the indices tested in its callback must change together. The reader of the whole
 * section hands nested values to the two smaller readers, just as its writer reaches the smaller
 * writers by assignment.
 */
#include "search/search_config.hpp"

#include "json/json_read.hpp"

namespace uruz {

using json::read_record;
using json::RecordShape;

namespace {
using json::presence_marks::D;
}

void to_json(OrderedJson& out, const SearchHealthConfig& config) {
  out = OrderedJson::object();
  out["maxFailures"] = config.max_failures;
  out["suspendSeconds"] = config.suspend_seconds;
}

void to_json(OrderedJson& out, const SearchEngineConfig& config) {
  out = OrderedJson::object();
  out["enabled"] = config.enabled;
  out["weight"] = config.weight;
  if (config.timeout) out["timeout"] = *config.timeout;
}

void to_json(OrderedJson& out, const SearchConfig& config) {
  out = OrderedJson::object();
  out["timeout"] = config.timeout;
  if (config.health) out["health"] = *config.health;
  OrderedJson engines = OrderedJson::object();
  // std::map iterates in key order, so the output lists the engines sorted by name, not in the
  // order they were read.
  for (const auto& [name, engine] : config.engine) engines[name] = engine;
  // Written for an empty map too, which then gives an empty object under this key.
  out["engine"] = std::move(engines);
}

SearchHealthConfig search_health_config_from_json(const JsonNode& node) {
  // Built once on first use and never destroyed, so it stays valid even while static objects are
  // torn down at exit.
  static const RecordShape& shape =
      *new RecordShape{"struct SearchHealthConfig", {{"maxFailures", D}, {"suspendSeconds", D}}};
  SearchHealthConfig out;
  read_record(node, shape, [&](size_t i, const JsonNode& v) {
    if (i == 0) out.max_failures = json::read_u32(v);
    else out.suspend_seconds = json::read_u64(v);
  });
  return out;
}

SearchEngineConfig search_engine_config_from_json(const JsonNode& node) {
  static const RecordShape& shape =
      *new RecordShape{"struct SearchEngineConfig", {{"enabled", D}, {"weight", D}, {"timeout", D}}};
  SearchEngineConfig out;
  read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.enabled = json::read_bool(v); break;
      case 1: out.weight = json::read_f64(v); break;
      case 2: out.timeout = json::read_optional<uint64_t>(&v, json::read_u64); break;
    }
  });
  return out;
}

SearchConfig search_config_from_json(const JsonNode& node) {
  static const RecordShape& shape =
      *new RecordShape{"struct SearchConfig", {{"timeout", D}, {"health", D}, {"engine", D}}};
  SearchConfig out;
  read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.timeout = json::read_u64(v); break;
      case 1: out.health = json::read_optional<SearchHealthConfig>(&v, search_health_config_from_json); break;
      case 2:
        json::read_map(v, [&](const std::string& name, const auto&, const JsonNode& value) {
          // Assigns a whole new value, so if a name arrives twice the later one replaces the
          // earlier instead of merging with it.
          out.engine[name] = search_engine_config_from_json(value);
        });
        break;
    }
  });
  return out;
}

}  // namespace uruz
