// What model selection gives for one "provider/model" pair of the configuration:
// the settings an LLM client is built from. Plain value; `api_key` is a secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace uruz {

struct ModelClientSettings {
  std::string provider;
  std::string model;
  std::string api_key;
  std::optional<std::string> base_url;     // unset: the client's default endpoint
  std::optional<uint64_t> max_tokens;      // the model's output limit when not 0
  std::optional<uint64_t> thinking_budget;  // only for models marked `reasoning`
  bool disable_temperature = false;         // the model takes no temperature
};

}  // namespace uruz
