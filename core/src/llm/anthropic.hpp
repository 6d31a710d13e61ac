// The client for the Anthropic messages endpoint. Built once (by the factory),
// then immutable and shared between tasks. Extended thinking: the answer's
// thinking blocks are kept verbatim in the message's `thinking_blocks` and sent
// back, before the other blocks, on later turns.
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

class AnthropicClient final : public LlmClient {
 public:
  // The public Anthropic host, 8192 output tokens, the default retry policy and a
  // new default HTTP client. Throws CodeError when that client cannot be built.
  AnthropicClient(std::string api_key, std::string model);

  AnthropicClient with_base_url(std::string url) &&;

  boost::asio::awaitable<LlmResponse> complete(SharedMessages messages, std::optional<std::string> system,
                                               ToolList tools) override;
  boost::asio::awaitable<runtime::Receiver<StreamEvent>> complete_streaming(SharedMessages messages,
                                                                            std::optional<std::string> system,
                                                                            ToolList tools) override;

  Json build_request(const std::vector<Message>& messages, const std::optional<std::string>& system,
                     const ToolList& tools) const;
  // The same body as its text, written message by message; `stream` adds
  // "stream": true.
  BodyText request_text(const std::vector<Message>& messages, const std::optional<std::string>& system,
                        const ToolList& tools, bool stream) const;
  std::string url() const { return base_url + "/v1/messages"; }
  HeaderList headers() const;
  // The answer of `complete` read from the body text; throws Error.
  LlmResponse to_response(const std::string& text, std::chrono::steady_clock::time_point start) const;

  // The first input fragment of a streamed tool call: none for null or {}, else
  // the compact JSON text.
  static std::optional<std::string> initial_tool_input_json(const Json& input);

  std::string provider_name = "anthropic";
  std::string api_key;
  std::string model;
  std::string base_url = "https://api.anthropic.com";
  RetryConfig retry_config;
  std::optional<float> temperature;
  std::shared_ptr<HttpClient> http;
  uint64_t max_tokens = 8192;
  std::optional<uint64_t> thinking_budget;

 private:
  // The body's members but the messages, which are an empty array.
  Json request_head(const std::optional<std::string>& system, const ToolList& tools) const;

  // `api_key` is masked in every text made from an answer while the client lives.
  SecretHold held_key_;
};

}  // namespace uruz
