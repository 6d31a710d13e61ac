#include "security/security_config_read.hpp"

#include <gtest/gtest.h>

#include "json/json_node.hpp"

namespace uruz {
namespace {

const char* kFull =
    R"j({"enabled":true,"classification_rules":[{"name":"n","pattern":"p","level":"Critical","description":"d"}],)j"
    R"j("redaction_strategy":"Hash","network_whitelist":["a"],"dangerous_commands":["rm -rf /"],)j"
    R"j("features":{"output_sanitizer":true,"taint_tracking":false,"tool_interceptor":true,"injection_defense":false}})j";

std::string round_trip(std::string_view text) {
  return nlohmann::ordered_json(security_config_from_json(parse_json(text))).dump();
}

TEST(SecurityConfigRead, ReadsWhatWasWrittenAndDropsUnknownKeys) {
  EXPECT_EQ(round_trip(kFull), kFull);
  std::string with_comment = std::string(kFull);
  with_comment.insert(1, R"("comment":"x",)");
  EXPECT_EQ(round_trip(with_comment), kFull);

  const char* as_arrays = R"j([false,[["n","p","Public","d"]],"Remove",[],[],[false,false,false,true]])j";
  EXPECT_EQ(
      round_trip(as_arrays),
      R"j({"enabled":false,"classification_rules":[{"name":"n","pattern":"p","level":"Public","description":"d"}],)j"
      R"j("redaction_strategy":"Remove","network_whitelist":[],"dangerous_commands":[],)j"
      R"j("features":{"output_sanitizer":false,"taint_tracking":false,"tool_interceptor":false,"injection_defense":true}})j");
}

TEST(SecurityConfigRead, ReportsReadingErrors) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {R"({"enabled":true,"classification_rules":[],"redaction_strategy":"Mask","network_whitelist":[],)"
       R"("dangerous_commands":[]})",
       "missing field `features`"},
      {R"({"features":{},"enabled":true})", "missing field `output_sanitizer`"},
      {R"({"enabled":true,"enabled":false})", "duplicate field `enabled`"},
      {R"({"enabled":true,"classification_rules":[{"name":"n","pattern":"p","level":"highly_sensitive"}]})",
       "unknown variant `highly_sensitive`, expected one of `Public`, `Normal`, `Sensitive`, `HighlySensitive`, "
       "`Critical`"},
      {R"({"classification_rules":[{"name":"n","pattern":"p","level":"Normal"}]})", "missing field `description`"},
      {R"({"redaction_strategy":"mask"})", "unknown variant `mask`, expected one of `Mask`, `Remove`, `Hash`"},
      {R"({"enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"network_whitelist":"a"})", "invalid type: string \"a\", expected a sequence"},
  };
  for (const auto& c : cases) {
    try {
      security_config_from_json(parse_json(c.text));
      ADD_FAILURE() << "read " << c.text;
    } catch (const JsonReadError& error) {
      EXPECT_EQ(error.message(), c.want) << c.text;
      EXPECT_TRUE(error.position().has_value()) << c.text;
    }
  }
}

TEST(SecurityConfigRead, ReadsEnumerationsByExactName) {
  EXPECT_EQ(sensitivity_level_from_json(JsonNode::from_value("HighlySensitive")), SensitivityLevel::HighlySensitive);
  EXPECT_EQ(redaction_strategy_from_json(JsonNode::from_value("Remove")), RedactionStrategy::Remove);
  EXPECT_THROW(sensitivity_level_from_json(JsonNode::from_value("critical")), JsonReadError);
}

}  // namespace
}  // namespace uruz
