/*
 * Writes and reads the search tool's settings as a JSON object, with camelCase keys mapped to the
 * struct's members.
 */
#include "tools/agentic_search_config.hpp"

#include "json/json_read.hpp"

namespace uruz {

using json::read_record;
using json::RecordShape;

namespace {
using json::presence_marks::D;
}

void to_json(OrderedJson& out, const AgenticSearchConfig& config) {
  out = OrderedJson::object();
  out["enabled"] = config.enabled;
  out["defaultMode"] = config.default_mode;
  out["maxResults"] = config.max_results;
  out["contextLines"] = config.context_lines;
}

AgenticSearchConfig agentic_search_config_from_json(const JsonNode& node) {
  // Built once on first use and deliberately not freed, so it stays usable while other statics are
  // destroyed.
  static const RecordShape& shape = *new RecordShape{
      "struct AgenticSearchConfig", {{"enabled", D}, {"defaultMode", D}, {"maxResults", D}, {"contextLines", D}}};
  AgenticSearchConfig out;
  // The cases follow the order of the keys in the shape, so both must change together.
  read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.enabled = json::read_bool(v); break;
      case 1: out.default_mode = json::read_string(v); break;
      case 2: out.max_results = json::read_usize(v); break;
      case 3: out.context_lines = json::read_usize(v); break;
    }
  });
  return out;
}

}  // namespace uruz
