// The declarative description of a session's security settings, stored with the
// session: whether security is on, classification rules, the redaction strategy,
// allowed network destinations, commands singled out as dangerous, and four
// feature switches. Nothing acts on it here; it is carried and persisted. Plain
// record; any thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "privacy.hpp"

namespace uruz {

struct FeatureToggles {
  bool output_sanitizer = false;
  bool taint_tracking = false;
  bool tool_interceptor = false;
  bool injection_defense = false;
};

struct SecurityConfig {
  bool enabled = false;
  std::vector<ClassificationRule> classification_rules;
  RedactionStrategy redaction_strategy = RedactionStrategy::Mask;
  std::vector<std::string> network_whitelist;   // network destinations that are allowed
  std::vector<std::string> dangerous_commands;  // shell commands treated as dangerous
  FeatureToggles features;
};

// Every key, in declared order.
void to_json(nlohmann::ordered_json& out, const FeatureToggles& features);
void to_json(nlohmann::ordered_json& out, const SecurityConfig& config);

}  // namespace uruz
