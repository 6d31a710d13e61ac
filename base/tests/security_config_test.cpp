/*
 * Pins the exact compact JSON text a SecurityConfig turns into, plus the strings that stand for
 * its two enumerations. The comparison is on the dumped text, so a key that is moved, renamed or
 * left out fails just as a wrong value does.
 */
#include "security_config.hpp"

#include <gtest/gtest.h>

namespace uruz {
namespace {

TEST(SecurityConfigJson, WritesEveryKeyInDeclaredOrder) {
  SecurityConfig config;
  config.enabled = true;
  // The raw literal holds single backslashes; dump() escapes each one, so \d in the pattern is
  // expected as \\d in the output.
  config.classification_rules.push_back({"ssn", R"(\d{3}-\d{2}-\d{4})", SensitivityLevel::HighlySensitive, "US SSN"});
  config.redaction_strategy = RedactionStrategy::Remove;
  config.network_whitelist = {"api.example.com"};
  config.features.taint_tracking = true;
  config.features.injection_defense = true;
  // ordered_json keeps insertion order; plain nlohmann::json would sort the keys and put
  // classification_rules before enabled.
  nlohmann::ordered_json out = config;
  EXPECT_EQ(out.dump(),
            R"j({"enabled":true,"classification_rules":[{"name":"ssn","pattern":"\\d{3}-\\d{2}-\\d{4}",)j"
            R"j("level":"HighlySensitive","description":"US SSN"}],"redaction_strategy":"Remove",)j"
            R"j("network_whitelist":["api.example.com"],"dangerous_commands":[],"features":{"output_sanitizer":false,)j"
            R"j("taint_tracking":true,"tool_interceptor":false,"injection_defense":true}})j");

  // A default config still writes every key: empty lists come out as [], not null or absent.
  nlohmann::ordered_json empty = SecurityConfig{};
  EXPECT_EQ(empty.dump(),
            R"j({"enabled":false,"classification_rules":[],"redaction_strategy":"Mask","network_whitelist":[],)j"
            R"j("dangerous_commands":[],"features":{"output_sanitizer":false,"taint_tracking":false,)j"
            R"j("tool_interceptor":false,"injection_defense":false}})j");
}

TEST(PrivacyNames, FollowEnumerationOrder) {
  const std::vector<std::pair<SensitivityLevel, std::string>> levels = {
      {SensitivityLevel::Public, "Public"},
      {SensitivityLevel::Normal, "Normal"},
      {SensitivityLevel::Sensitive, "Sensitive"},
      {SensitivityLevel::HighlySensitive, "HighlySensitive"},
      {SensitivityLevel::Critical, "Critical"}};
  for (const auto& [level, name] : levels) EXPECT_EQ(sensitivity_level_name(level), name);
  EXPECT_EQ(redaction_strategy_name(RedactionStrategy::Mask), "Mask");
  EXPECT_EQ(redaction_strategy_name(RedactionStrategy::Remove), "Remove");
  EXPECT_EQ(redaction_strategy_name(RedactionStrategy::Hash), "Hash");
  // The number is pinned separately, since name checks alone could still pass after the
  // enumerators are reordered.
  EXPECT_EQ(static_cast<int>(RedactionStrategy::Remove), 1);
}

}  // namespace
}  // namespace uruz
