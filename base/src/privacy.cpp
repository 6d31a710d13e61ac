/*
 * Turns privacy levels, strategies and rules into their JSON form, using each enumerator's value
 * as the index into its name table.
 */
#include "privacy.hpp"

namespace uruz {

std::string_view sensitivity_level_name(SensitivityLevel level) {
  // A value outside the enumeration makes at() throw std::out_of_range.
  return kSensitivityLevelNames.at(static_cast<size_t>(level));
}

std::string_view redaction_strategy_name(RedactionStrategy strategy) {
  return kRedactionStrategyNames.at(static_cast<size_t>(strategy));
}

void to_json(nlohmann::ordered_json& out, const ClassificationRule& rule) {
  out = nlohmann::ordered_json::object();
  out["name"] = rule.name;
  out["pattern"] = rule.pattern;
  out["level"] = sensitivity_level_name(rule.level);
  out["description"] = rule.description;
}

}  // namespace uruz
