// Reading the stored security configuration and privacy records with the record
// reader's error texts: every key required, unknown keys skipped, enumerations by
// their exact names, records also as arrays of their values. Throws JsonReadError.
#pragma once

#include "privacy.hpp"
#include "security_config.hpp"

namespace uruz {

class JsonNode;

SecurityConfig security_config_from_json(const JsonNode& node);
FeatureToggles feature_toggles_from_json(const JsonNode& node);
ClassificationRule classification_rule_from_json(const JsonNode& node);
SensitivityLevel sensitivity_level_from_json(const JsonNode& node);
RedactionStrategy redaction_strategy_from_json(const JsonNode& node);

}  // namespace uruz
