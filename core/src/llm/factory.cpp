/*
 * Turns an LlmConfig into a ready model client: the provider name picks one of three client
 * classes, then the optional settings are laid over what that client was constructed with. An
 * absent base URL or temperature leaves the client's own value alone, while the retry policy is
 * always written. Since the names are compared exactly, "OpenAI" in capitals takes the last branch
 * and logs a line.
 */
#include "llm/factory.hpp"

#include "llm/anthropic.hpp"
#include "llm/openai.hpp"
#include "llm/zhipu.hpp"
#include "log.hpp"

namespace uruz {

LlmConfig LlmConfig::make(std::string provider, std::string model, std::string api_key) {
  LlmConfig config;
  config.provider = std::move(provider);
  config.model = std::move(model);
  config.api_key = std::move(api_key);
  return config;
}

LlmConfig LlmConfig::with_base_url(std::string url) && {
  base_url = std::move(url);
  // Returns by value, so a chain started on a temporary config doesn't end in a reference to it.
  return std::move(*this);
}

namespace {
// A template because the clients share member names here; for Zhipu it is given the nested `inner`
// client.
template <class Client>
void apply_common(Client& client, const LlmConfig& config) {
  if (config.temperature && !config.disable_temperature) client.temperature = config.temperature;
  client.retry_config = config.retry_config.value_or(RetryConfig{});
}
}  // namespace

bool is_anthropic_provider(std::string_view provider) { return provider == "anthropic" || provider == "claude"; }

std::shared_ptr<LlmClient> create_client_with_config(LlmConfig config) {
  // `p` refers into `config`, so `config` must stay unmoved while `p` is in use.
  const std::string& p = config.provider;
  if (is_anthropic_provider(p)) {
    AnthropicClient client(config.api_key, config.model);
    if (config.base_url) client = std::move(client).with_base_url(*config.base_url);
    client.provider_name = p;
    apply_common(client, config);
    if (config.max_tokens) client.max_tokens = *config.max_tokens;
    client.thinking_budget = config.thinking_budget;
    return std::make_shared<AnthropicClient>(std::move(client));
  }
  if (p == "zhipu" || p == "glm" || p == "bigmodel") {
    auto client = std::make_shared<ZhipuClient>(config.api_key, config.model);
    if (config.base_url) client->inner = std::move(client->inner).with_base_url(*config.base_url);
    apply_common(client->inner, config);
    if (config.max_tokens) client->inner.max_tokens = config.max_tokens;
    return client;
  }
  if (p != "openai" && p != "gpt") log::info("Using OpenAI-compatible client for provider '{}'", p);
  OpenAiClient client(config.api_key, config.model);
  if (config.base_url) client = std::move(client).with_base_url(*config.base_url);
  client.provider_name = p;
  apply_common(client, config);
  if (config.max_tokens) client.max_tokens = config.max_tokens;
  return std::make_shared<OpenAiClient>(std::move(client));
}

}  // namespace uruz
