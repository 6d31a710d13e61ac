// Model selection of CodeConfig: finding a provider's model by name and building
// the client settings from the model's and the provider's values.
#include "config/code_config.hpp"

namespace uruz {

namespace {

// Both pointers refer into the configuration that was searched, so a result must not outlive that
// object or a change to its provider or model lists.
struct Found {
  const ProviderConfig* provider;
  const ModelConfig* model;
};

// Only the first provider of a name is searched.
std::optional<Found> find_model(const CodeConfig& config, std::string_view provider, std::string_view model) {
  for (const auto& p : config.providers) {
    if (p.name != provider) continue;
    for (const auto& m : p.models)
      if (m.id == model) return Found{&p, &m};
    return std::nullopt;
  }
  return std::nullopt;
}

// The views point into the text of `default_model` and hold only while that text is unchanged.
// Only the first slash splits: "a/b/c" gives provider "a" and model "b/c".
std::optional<std::pair<std::string_view, std::string_view>> split_default(const CodeConfig& config) {
  if (!config.default_model) return std::nullopt;
  std::string_view name = *config.default_model;
  const size_t slash = name.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::pair{name.substr(0, slash), name.substr(slash + 1)};
}

std::optional<LlmConfig> build(const CodeConfig& config, const Found& found) {
  const ProviderConfig& p = *found.provider;
  const ModelConfig& m = *found.model;
  // Only presence is tested, so a key set on the model wins even when it is an empty string. Both
  // branches are members of the configuration, so the reference copies nothing.
  const std::optional<std::string>& key = m.api_key ? m.api_key : p.api_key;
  if (!key) return std::nullopt;
  LlmConfig out = LlmConfig::make(p.name, m.id, *key);
  if (const auto& url = m.base_url ? m.base_url : p.base_url) out = std::move(out).with_base_url(*url);
  if (m.reasoning && config.thinking_budget) out.thinking_budget = *config.thinking_budget;
  // A limit of 0 means unknown and leaves the value that `make` set.
  if (m.limit.output != 0) out.max_tokens = m.limit.output;
  if (!m.temperature) out.disable_temperature = true;
  return out;
}

}  // namespace

std::optional<std::pair<ProviderConfig, ModelConfig>> CodeConfig::default_model_config() const {
  auto names = split_default(*this);
  if (!names) return std::nullopt;
  auto found = find_model(*this, names->first, names->second);
  if (!found) return std::nullopt;
  // Copies both records, so the caller's result no longer depends on this object.
  return std::pair{*found->provider, *found->model};
}

std::optional<LlmConfig> CodeConfig::llm_config(std::string_view provider, std::string_view model) const {
  auto found = find_model(*this, provider, model);
  if (!found) return std::nullopt;
  return build(*this, *found);
}

std::optional<ModelCost> CodeConfig::model_cost(std::string_view model_name) const {
  const size_t slash = model_name.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto found = find_model(*this, model_name.substr(0, slash), model_name.substr(slash + 1));
  if (!found) return std::nullopt;
  // A model without prices yields zeros here. No result therefore means that the name had no slash
  // or matched no model, not that the price is unknown.
  return found->model->cost;
}

std::optional<LlmConfig> CodeConfig::default_llm_config() const {
  auto names = split_default(*this);
  if (!names) return std::nullopt;
  return llm_config(names->first, names->second);
}

}  // namespace uruz
