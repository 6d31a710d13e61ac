// The client for OpenAI-compatible chat-completions endpoints (also the base of
// the Zhipu client and of providers the factory does not know). Built once, then
// immutable and shared between tasks.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "held_secrets.hpp"
#include "json/json.hpp"
#include "llm/client.hpp"
#include "net/http.hpp"
#include "net/retry.hpp"

namespace uruz {

class OpenAiClient final : public LlmClient {
 public:
  // The public OpenAI host, "/v1/chat/completions", the default retry policy and a
  // new default HTTP client. Throws CodeError when that client cannot be built.
  OpenAiClient(std::string api_key, std::string model);

  // Replaces the base URL with its normalized form.
  OpenAiClient with_base_url(std::string url) &&;
  // Replaces the path; one "/" is put in front when missing.
  OpenAiClient with_chat_completions_path(std::string path) &&;

  boost::asio::awaitable<LlmResponse> complete(SharedMessages messages, std::optional<std::string> system,
                                               ToolList tools) override;
  boost::asio::awaitable<runtime::Receiver<StreamEvent>> complete_streaming(SharedMessages messages,
                                                                            std::optional<std::string> system,
                                                                            ToolList tools) override;

  // The request body of `complete` (without the streaming members).
  Json build_request(const std::vector<Message>& messages, const std::optional<std::string>& system,
                     const ToolList& tools) const;
  // The same body as its text, written message by message; `stream` adds the
  // streaming members.
  BodyText request_text(const std::vector<Message>& messages, const std::optional<std::string>& system,
                        const ToolList& tools, bool stream) const;
  std::string url() const { return base_url + chat_completions_path; }
  // The answer of `complete` read from the body text; throws Error.
  LlmResponse to_response(const std::string& text, std::chrono::steady_clock::time_point start,
                          const std::string& request_url) const;

  // The tool input of an arguments text: {} for blank text, the parsed value, or
  // {"__parse_error": ...} (with a warning) when it is not JSON.
  static Json parse_tool_arguments(const std::string& tool_name, const std::string& arguments);
  // The part of `piece` not yet in `accumulated` (appending it), or nullopt when
  // the piece is empty or repeats what came before.
  static std::optional<std::string> merge_stream_text(std::string& accumulated, const std::string& piece);

  std::string provider_name = "openai";
  std::string api_key;
  std::string model;
  std::string base_url = "https://api.openai.com";
  std::string chat_completions_path = "/v1/chat/completions";
  RetryConfig retry_config;
  std::optional<float> temperature;
  std::optional<uint64_t> max_tokens;
  std::shared_ptr<HttpClient> http;

 private:
  // The body's members but the messages, which are an empty array.
  Json request_head(const ToolList& tools) const;

  // `api_key` is masked in every text made from an answer while the client lives.
  SecretHold held_key_;
};

// Whole milliseconds since `start` (seconds × 1000 + nanoseconds / 1000000).
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace uruz
