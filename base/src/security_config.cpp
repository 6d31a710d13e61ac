/*
 * Writes the security settings as JSON objects whose keys keep their order of insertion; assigning
 * `features` brings in the toggles' own overload as a nested object.
 */
#include "security_config.hpp"

namespace uruz {

void to_json(nlohmann::ordered_json& out, const FeatureToggles& features) {
  out = nlohmann::ordered_json::object();
  out["output_sanitizer"] = features.output_sanitizer;
  out["taint_tracking"] = features.taint_tracking;
  out["tool_interceptor"] = features.tool_interceptor;
  out["injection_defense"] = features.injection_defense;
}

void to_json(nlohmann::ordered_json& out, const SecurityConfig& config) {
  out = nlohmann::ordered_json::object();
  out["enabled"] = config.enabled;
  // Made an array before the loop, so that a configuration without rules still writes the key, as
  // [].
  out["classification_rules"] = nlohmann::ordered_json::array();
  for (const auto& rule : config.classification_rules) out["classification_rules"].push_back(rule);
  out["redaction_strategy"] = redaction_strategy_name(config.redaction_strategy);
  out["network_whitelist"] = config.network_whitelist;
  out["dangerous_commands"] = config.dangerous_commands;
  out["features"] = config.features;
}

}  // namespace uruz
