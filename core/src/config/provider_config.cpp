/*
 * Turns configuration JSON into provider and model records. Each reader lists its keys in a shape
 * and gives `read_record` a callback that receives a key's position in that list and its value;
 * the position alone picks the member to fill. The keys of a shape and the numbers in its callback
 * must therefore change together. Reading runs from the top down: a provider's models go through
 * the model reader, which calls the readers for modalities, cost and limit. A member the callback
 * is not called for keeps the initial value from its struct.
 */
#include "config/provider_config.hpp"

#include "json/json_read.hpp"

namespace uruz {

using json::read_record;
using json::RecordShape;

namespace {
using json::presence_marks::D;

std::optional<std::string> optional_string(const JsonNode& v) {
  return json::read_optional<std::string>(&v, json::read_string);
}
}  // namespace

ModelModalities model_modalities_from_json(const JsonNode& node) {
  // Built on the first call and deliberately kept for the life of the process, so the shape stays
  // valid even while other statics are destroyed. Initialisation of a local static is thread-safe.
  // The readers below do the same.
  static const RecordShape& shape = *new RecordShape{"struct ModelModalities", {{"input", D}, {"output", D}}};
  ModelModalities out;
  read_record(node, shape,
              [&](size_t i, const JsonNode& v) { (i == 0 ? out.input : out.output) = json::read_string_list(v); });
  return out;
}

ModelCost model_cost_from_json(const JsonNode& node) {
  static const RecordShape& shape =
      *new RecordShape{"struct ModelCost", {{"input", D}, {"output", D}, {"cacheRead", D}, {"cacheWrite", D}}};
  ModelCost out;
  read_record(node, shape, [&](size_t i, const JsonNode& v) {
    // The pointers stand in the order of the shape's keys: index 2 is "cacheRead" and fills
    // `cache_read`.
    double* fields[] = {&out.input, &out.output, &out.cache_read, &out.cache_write};
    *fields[i] = json::read_f64(v);
  });
  return out;
}

ModelLimit model_limit_from_json(const JsonNode& node) {
  static const RecordShape& shape = *new RecordShape{"struct ModelLimit", {{"context", D}, {"output", D}}};
  ModelLimit out;
  read_record(node, shape,
              [&](size_t i, const JsonNode& v) { (i == 0 ? out.context : out.output) = json::read_u32(v); });
  return out;
}

ModelConfig model_config_from_json(const JsonNode& node) {
  // Only "id" carries no mark. Positions count from 0, so add new keys at the end: one inserted
  // before "cost" would take position 11 and be read as the cost.
  static const RecordShape& shape = *new RecordShape{"struct ModelConfig",
                                                     {{"id"},
                                                      {"name", D},
                                                      {"family", D},
                                                      {"apiKey", D},
                                                      {"baseUrl", D},
                                                      {"attachment", D},
                                                      {"reasoning", D},
                                                      {"toolCall", D},
                                                      {"temperature", D},
                                                      {"releaseDate", D},
                                                      {"modalities", D},
                                                      {"cost", D},
                                                      {"limit", D}}};
  ModelConfig out;
  read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.id = json::read_string(v); break;
      case 1: out.name = json::read_string(v); break;
      case 2: out.family = json::read_string(v); break;
      case 3: out.api_key = optional_string(v); break;
      case 4: out.base_url = optional_string(v); break;
      case 5: out.attachment = json::read_bool(v); break;
      case 6: out.reasoning = json::read_bool(v); break;
      case 7: out.tool_call = json::read_bool(v); break;
      case 8: out.temperature = json::read_bool(v); break;
      case 9: out.release_date = optional_string(v); break;
      case 10: out.modalities = model_modalities_from_json(v); break;
      case 11: out.cost = model_cost_from_json(v); break;
      case 12: out.limit = model_limit_from_json(v); break;
    }
  });
  return out;
}

ProviderConfig provider_config_from_json(const JsonNode& node) {
  static const RecordShape& shape =
      *new RecordShape{"struct ProviderConfig", {{"name"}, {"apiKey", D}, {"baseUrl", D}, {"models", D}}};
  ProviderConfig out;
  read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.name = json::read_string(v); break;
      case 1: out.api_key = optional_string(v); break;
      case 2: out.base_url = optional_string(v); break;
      // The model reader is passed as the element reader, so a list entry is read just as a single
      // model is.
      case 3: out.models = json::read_list(v, model_config_from_json); break;
    }
  });
  return out;
}

}  // namespace uruz
