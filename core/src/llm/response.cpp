/*
 * Turns the records of one model call into JSON, reads token usage back, and collects the tool
 * calls of an answer from its content blocks. Each `Json` writer builds the ordered form first and
 * passes it through `to_sorted`, so a key added to an ordered writer reaches both. Absent values
 * are treated in two ways: token usage writes an absent cache count as null, while the meta record
 * leaves the key out. Reading goes by a field's position in a shape table, and the text reader
 * runs that same record reader.
 */
#include "llm/response.hpp"

#include "json/json_node.hpp"
#include "json/json_read.hpp"

namespace uruz {

std::vector<ToolCall> LlmResponse::tool_calls() const {
  std::vector<ToolCall> out;
  for (const auto& block : message.content)
    if (const auto* use = block.as<ContentBlock::ToolUse>()) out.push_back(ToolCall{use->id, use->name, use->input});
  return out;
}

namespace {
template <class J, class T>
J optional_value(const std::optional<T>& value) {
  // Both branches are made a `J`, since a conditional needs one type for the two.
  return value ? J(*value) : J(nullptr);
}
}  // namespace

void to_json(OrderedJson& out, const TokenUsage& usage) {
  out = OrderedJson::object();
  out["prompt_tokens"] = usage.prompt_tokens;
  out["completion_tokens"] = usage.completion_tokens;
  out["total_tokens"] = usage.total_tokens;
  out["cache_read_tokens"] = optional_value<OrderedJson>(usage.cache_read_tokens);
  out["cache_write_tokens"] = optional_value<OrderedJson>(usage.cache_write_tokens);
}

void to_json(Json& out, const TokenUsage& usage) { out = to_sorted(OrderedJson(usage)); }

void to_json(OrderedJson& out, const LlmResponseMeta& meta) {
  out = OrderedJson::object();
  // Tests presence, not the value: a `first_token_ms` of 0 is written as 0, and only an unset one
  // is left out.
  auto put = [&](const char* key, const auto& value) {
    if (value) out[key] = *value;
  };
  put("provider", meta.provider);
  put("request_model", meta.request_model);
  put("request_url", meta.request_url);
  put("response_id", meta.response_id);
  put("response_model", meta.response_model);
  put("response_object", meta.response_object);
  put("first_token_ms", meta.first_token_ms);
  put("duration_ms", meta.duration_ms);
}

void to_json(Json& out, const LlmResponseMeta& meta) { out = to_sorted(OrderedJson(meta)); }

Json meta_to_json(const std::optional<LlmResponseMeta>& meta) { return meta ? Json(*meta) : Json(nullptr); }

TokenUsage read_token_usage(const JsonNode& node) {
  using json::Presence;
  // Built once, on the first call, and never deleted, so a read during program exit still finds
  // it.
  static const json::RecordShape& shape = *new json::RecordShape{"struct TokenUsage",
                                                                 {{"prompt_tokens"},
                                                                  {"completion_tokens"},
                                                                  {"total_tokens"},
                                                                  {"cache_read_tokens", Presence::Optional},
                                                                  {"cache_write_tokens", Presence::Optional}}};
  TokenUsage out;
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    // `i` is the field's place in the shape above: "total_tokens" stands third, so it is case 2.
    // Reordering the shape means renumbering the cases.
    switch (i) {
      case 0: out.prompt_tokens = json::read_u64(v); break;
      case 1: out.completion_tokens = json::read_u64(v); break;
      case 2: out.total_tokens = json::read_u64(v); break;
      case 3: out.cache_read_tokens = json::read_optional<uint64_t>(&v, json::read_u64); break;
      case 4: out.cache_write_tokens = json::read_optional<uint64_t>(&v, json::read_u64); break;
    }
  });
  return out;
}

TokenUsage token_usage_from_json_text(std::string_view text) { return json::read_text(text, read_token_usage); }

}  // namespace uruz
