/*
 * Writes the memory settings as a JSON object and reads them back through a record reader that
 * passes each value to a callback by its key's position.
 */
#include "agent_memory/memory_config.hpp"

#include "json/json_read.hpp"

namespace uruz {

using json::read_record;
using json::RecordShape;

namespace {
using json::presence_marks::D;
}

void to_json(OrderedJson& out, const MemoryConfig& config) {
  out = OrderedJson::object();
  out["relevance"] = config.relevance;
  out["maxShortTerm"] = config.max_short_term;
  out["maxWorking"] = config.max_working;
  if (config.prune_policy) out["prunePolicy"] = *config.prune_policy;
  out["pruneIntervalSecs"] = config.prune_interval_secs;
}

MemoryConfig memory_config_from_json(const JsonNode& node) {
  // Built on the first call and never destroyed, so it stays usable during static teardown.
  static const RecordShape& shape = *new RecordShape{
      "struct MemoryConfig",
      {{"relevance", D}, {"maxShortTerm", D}, {"maxWorking", D}, {"prunePolicy", D}, {"pruneIntervalSecs", D}}};
  MemoryConfig out;
  read_record(node, shape, [&](size_t i, const JsonNode& v) {
    // The cases are positions in the key list above, 0 for "relevance" up to 4 for
    // "pruneIntervalSecs"; reordering one requires reordering the other.
    switch (i) {
      case 0: out.relevance = relevance_config_from_json(v); break;
      case 1: out.max_short_term = json::read_usize(v); break;
      case 2: out.max_working = json::read_usize(v); break;
      case 3: out.prune_policy = json::read_optional<PrunePolicy>(&v, prune_policy_from_json); break;
      case 4: out.prune_interval_secs = json::read_u64(v); break;
    }
  });
  return out;
}

}  // namespace uruz
