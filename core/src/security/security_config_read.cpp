/*
 * Turns parsed JSON nodes into the security configuration structs, with the readers of larger
 * types calling those of the smaller ones. Each struct reader starts from a default-made value and
 * hands json::read_record a list of keys and a callback, which gets a key's position in that list
 * and stores the value in the matching member. Nothing here catches, so an error in a nested rule
 * or toggle ends the whole read.
 */
#include "security/security_config_read.hpp"

#include "json/json_read.hpp"

namespace uruz {

SensitivityLevel sensitivity_level_from_json(const JsonNode& node) {
  // The name's index in kSensitivityLevelNames is cast straight to the enumerator, so the table
  // must keep the enumerators' numeric order.
  return static_cast<SensitivityLevel>(json::read_variant_name(node, kSensitivityLevelNames));
}

RedactionStrategy redaction_strategy_from_json(const JsonNode& node) {
  return static_cast<RedactionStrategy>(json::read_variant_name(node, kRedactionStrategyNames));
}

ClassificationRule classification_rule_from_json(const JsonNode& node) {
  ClassificationRule rule;
  // The case numbers below are positions in this key list: "pattern" stands second and arrives as
  // field 1. Moving or inserting a key means renumbering the cases, or strings land in the wrong
  // members without an error.
  json::read_record(node, {"struct ClassificationRule", {{"name"}, {"pattern"}, {"level"}, {"description"}}},
                    [&](size_t field, const JsonNode& value) {
                      switch (field) {
                        case 0: rule.name = json::read_string(value); break;
                        case 1: rule.pattern = json::read_string(value); break;
                        case 2: rule.level = sensitivity_level_from_json(value); break;
                        case 3: rule.description = json::read_string(value); break;
                      }
                    });
  return rule;
}

FeatureToggles feature_toggles_from_json(const JsonNode& node) {
  FeatureToggles features;
  json::read_record(node,
                    {"struct FeatureToggles",
                     {{"output_sanitizer"}, {"taint_tracking"}, {"tool_interceptor"}, {"injection_defense"}}},
                    [&](size_t field, const JsonNode& value) {
                      // The four keys all hold booleans, so one read ahead of the switch serves
                      // every case.
                      const bool on = json::read_bool(value);
                      switch (field) {
                        case 0: features.output_sanitizer = on; break;
                        case 1: features.taint_tracking = on; break;
                        case 2: features.tool_interceptor = on; break;
                        case 3: features.injection_defense = on; break;
                      }
                    });
  return features;
}

SecurityConfig security_config_from_json(const JsonNode& node) {
  SecurityConfig config;
  json::read_record(node,
                    {"struct SecurityConfig",
                     {{"enabled"},
                      {"classification_rules"},
                      {"redaction_strategy"},
                      {"network_whitelist"},
                      {"dangerous_commands"},
                      {"features"}}},
                    [&](size_t field, const JsonNode& value) {
                      switch (field) {
                        case 0: config.enabled = json::read_bool(value); break;
                        case 1:
                          // The element reader is passed as a function and makes one rule per list
                          // element.
                          config.classification_rules = json::read_list(value, classification_rule_from_json);
                          break;
                        case 2: config.redaction_strategy = redaction_strategy_from_json(value); break;
                        case 3: config.network_whitelist = json::read_string_list(value); break;
                        case 4: config.dangerous_commands = json::read_string_list(value); break;
                        case 5: config.features = feature_toggles_from_json(value); break;
                      }
                    });
  return config;
}

}  // namespace uruz
