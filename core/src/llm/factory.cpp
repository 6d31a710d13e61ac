#include "llm/factory.hpp"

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
  return std::move(*this);
}

}  // namespace uruz
