// Privacy classification: how sensitive a piece of data is, how classified data is
// to be redacted, and the rules that classify it. Plain records; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace uruz {

enum class SensitivityLevel { Public, Normal, Sensitive, HighlySensitive, Critical };
enum class RedactionStrategy { Mask, Remove, Hash };

// The JSON strings, in enumeration order.
inline constexpr std::array<std::string_view, 5> kSensitivityLevelNames = {"Public", "Normal", "Sensitive",
                                                                           "HighlySensitive", "Critical"};
inline constexpr std::array<std::string_view, 3> kRedactionStrategyNames = {"Mask", "Remove", "Hash"};

std::string_view sensitivity_level_name(SensitivityLevel level);
std::string_view redaction_strategy_name(RedactionStrategy strategy);

struct ClassificationRule {
  std::string name;     // rule name
  std::string pattern;  // regular expression of the data the rule classifies
  SensitivityLevel level = SensitivityLevel::Normal;
  std::string description;  // free text
};

// {"name", "pattern", "level", "description"} in that order.
void to_json(nlohmann::ordered_json& out, const ClassificationRule& rule);

}  // namespace uruz
