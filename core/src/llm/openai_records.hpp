// The records of an OpenAI-compatible chat-completions answer, whole and streamed.
// They only read the endpoint's JSON: members they do not name are skipped, a
// member given twice refuses the record, a missing or null optional member is
// absent. Readers throw JsonReadError. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace uruz {

class JsonNode;

struct OpenAiFunction {
  std::string name;
  std::string arguments;  // JSON text
};

struct OpenAiToolCall {
  std::string id;
  OpenAiFunction function;
};

struct OpenAiPromptTokensDetails {
  std::optional<uint64_t> cached_tokens;
};

// Counts missing from the answer read as 0.
struct OpenAiUsage {
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;
  uint64_t total_tokens = 0;
  std::optional<OpenAiPromptTokensDetails> prompt_tokens_details;

  std::optional<uint64_t> cached_tokens() const {
    return prompt_tokens_details ? prompt_tokens_details->cached_tokens : std::nullopt;
  }
};

struct OpenAiMessage {
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<OpenAiToolCall>> tool_calls;
};

struct OpenAiChoice {
  OpenAiMessage message;
  std::optional<std::string> finish_reason;
};

struct OpenAiResponse {
  std::optional<std::string> id;
  std::optional<std::string> object;
  std::optional<std::string> model;
  std::vector<OpenAiChoice> choices;
  // Many compatible servers leave usage out; absent reads as zero counts.
  std::optional<OpenAiUsage> usage;
};

struct OpenAiFunctionDelta {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

struct OpenAiToolCallDelta {
  uint64_t index = 0;
  std::optional<std::string> id;
  std::optional<OpenAiFunctionDelta> function;
};

struct OpenAiDelta {
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<OpenAiToolCallDelta>> tool_calls;
};

struct OpenAiStreamChoice {
  std::optional<OpenAiMessage> message;
  std::optional<OpenAiDelta> delta;
  std::optional<std::string> finish_reason;
};

struct OpenAiStreamChunk {
  std::optional<std::string> id;
  std::optional<std::string> object;
  std::optional<std::string> model;
  std::vector<OpenAiStreamChoice> choices;
  std::optional<OpenAiUsage> usage;
};

OpenAiResponse read_openai_response(const JsonNode& node);
// One data payload of a stream, read straight from its text.
OpenAiStreamChunk read_openai_stream_chunk(std::string_view text);

}  // namespace uruz
