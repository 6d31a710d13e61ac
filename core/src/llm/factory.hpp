// What describes one model client: provider, model, credential and the optional
// settings the configuration may give. A plain value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/retry.hpp"

namespace uruz {

struct LlmConfig {
  std::string provider;  // selects the client
  std::string model;
  std::string api_key;
  std::optional<std::string> base_url;  // stored as given; the clients normalize it
  std::optional<float> temperature;
  std::optional<uint64_t> max_tokens;
  std::optional<uint64_t> thinking_budget;  // used by the Anthropic client only
  std::optional<RetryConfig> retry_config;  // none: the default policy
  bool disable_temperature = false;         // when true no temperature reaches the client

  static LlmConfig make(std::string provider, std::string model, std::string api_key);
  LlmConfig with_base_url(std::string url) &&;
};

class LlmClient;

// Whether `provider` is served by the Anthropic client ("anthropic" or "claude").
bool is_anthropic_provider(std::string_view provider);

// The client for `config.provider` ("openai"/"gpt", "anthropic"/"claude",
// "zhipu"/"glm"/"bigmodel", compared exactly; any other name an OpenAI-compatible
// client) with the config's settings applied. Throws CodeError only when the HTTP
// transport cannot be built.
std::shared_ptr<LlmClient> create_client_with_config(LlmConfig config);

}  // namespace uruz
