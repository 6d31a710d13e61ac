// The model catalogue of the configuration: providers with their keys and
// endpoints, and the models each offers. Plain values read from the configuration;
// `api_key` is a secret and never appears in logs or error texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace uruz {

class JsonNode;

struct ModelModalities {
  std::vector<std::string> input;
  std::vector<std::string> output;
};

// Prices; 0 when not given.
struct ModelCost {
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_write = 0;
};

// Token limits; 0 means no limit is known.
struct ModelLimit {
  uint32_t context = 0;
  uint32_t output = 0;
};

struct ModelConfig {
  std::string id;                       // sent to the provider
  std::string name;                     // descriptive only
  std::string family;                   // descriptive only
  std::optional<std::string> api_key;   // wins over the provider's
  std::optional<std::string> base_url;  // wins over the provider's
  bool attachment = false;
  bool reasoning = false;  // takes the configuration's thinking budget
  bool tool_call = true;
  bool temperature = true;  // false: the client omits the temperature
  std::optional<std::string> release_date;
  ModelModalities modalities;
  ModelCost cost;
  ModelLimit limit;
};

struct ProviderConfig {
  std::string name;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::vector<ModelConfig> models;
};

// Readers of the configuration's keys ("apiKey", "baseUrl", "toolCall", ...).
// Throw JsonReadError.
ModelModalities model_modalities_from_json(const JsonNode& node);
ModelCost model_cost_from_json(const JsonNode& node);
ModelLimit model_limit_from_json(const JsonNode& node);
ModelConfig model_config_from_json(const JsonNode& node);
ProviderConfig provider_config_from_json(const JsonNode& node);

}  // namespace uruz
