// The result of one model call: the answer `Message`, its `TokenUsage`, the
// provider's stop reason and what the client learnt about the exchange
// (`LlmResponseMeta`). Plain values; any thread may use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "llm/message.hpp"

namespace uruz {

class JsonNode;

struct TokenUsage {
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;
  uint64_t total_tokens = 0;
  std::optional<uint64_t> cache_read_tokens;
  std::optional<uint64_t> cache_write_tokens;
};

// Every member optional; written to JSON only, absent members left out.
struct LlmResponseMeta {
  std::optional<std::string> provider;
  std::optional<std::string> request_model;
  std::optional<std::string> request_url;
  std::optional<std::string> response_id;
  std::optional<std::string> response_model;
  std::optional<std::string> response_object;
  std::optional<uint64_t> first_token_ms;
  std::optional<uint64_t> duration_ms;
};

struct LlmResponse {
  Message message;  // role "assistant"
  TokenUsage usage;
  std::optional<std::string> stop_reason;
  std::optional<LlmResponseMeta> meta;

  std::string text() const { return message.text(); }
  // One call per tool-use block, in block order.
  std::vector<ToolCall> tool_calls() const;
};

void to_json(OrderedJson& out, const TokenUsage& usage);
void to_json(Json& out, const TokenUsage& usage);
void to_json(OrderedJson& out, const LlmResponseMeta& meta);
void to_json(Json& out, const LlmResponseMeta& meta);
// An absent meta is JSON null.
Json meta_to_json(const std::optional<LlmResponseMeta>& meta);

TokenUsage read_token_usage(const JsonNode& node);
TokenUsage token_usage_from_json_text(std::string_view text);

}  // namespace uruz
