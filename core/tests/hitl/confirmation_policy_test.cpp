/*
 * Checks the JSON form of a confirmation policy by writing policies out, reading them back and
 * matching the exact error texts for bad input.
 */
#include "hitl/confirmation_policy.hpp"

#include <gtest/gtest.h>

#include "hitl/confirmation_manager.hpp"
#include "json/json_node.hpp"

namespace uruz {
namespace {

// Reads and writes again, so the result shows the normalized form of the input.
std::string round_trip(std::string_view text) {
  return to_text(OrderedJson(confirmation_policy_from_json(parse_json(text))));
}

TEST(ConfirmationPolicyJson, WritesFourKeysAndReadsThemBack) {
  ConfirmationPolicy policy;
  policy.enabled = true;
  policy.default_timeout_ms = 100;
  policy.timeout_action = TimeoutAction::AutoApprove;
  // Given as Generate, Query but written as Query, Generate: the output does not follow insertion
  // order.
  policy.yolo_lanes = {SessionLane::Generate, SessionLane::Query};
  const std::string text = to_text(OrderedJson(policy));
  EXPECT_EQ(
      text,
      R"({"enabled":true,"default_timeout_ms":100,"timeout_action":"AutoApprove","yolo_lanes":["Query","Generate"]})");
  EXPECT_EQ(round_trip(text), text);
  // The repeated lane is written once, the unknown key `x` is dropped, and the keys return to
  // their fixed order.
  EXPECT_EQ(round_trip(R"({"yolo_lanes":["Execute","Execute"],"timeout_action":"Reject","x":0,)"
                       R"("default_timeout_ms":5,"enabled":false})"),
            R"({"enabled":false,"default_timeout_ms":5,"timeout_action":"Reject","yolo_lanes":["Execute"]})");
}

TEST(ConfirmationPolicyJson, ReportsReadingErrors) {
  struct Case {
    std::string text, want;
  };
  // Several inputs have more than one problem. `{}` names only the first missing field, and a
  // duplicate or bad value is reported ahead of the fields still missing.
  const Case cases[] = {
      {R"({"enabled":true,"default_timeout_ms":1,"timeout_action":"Reject"})", "missing field `yolo_lanes`"},
      {R"({})", "missing field `enabled`"},
      {R"({"enabled":true,"enabled":true})", "duplicate field `enabled`"},
      {R"({"timeout_action":"reject"})", "unknown variant `reject`, expected `Reject` or `AutoApprove`"},
      {R"({"yolo_lanes":["control"]})",
       "unknown variant `control`, expected one of `Control`, `Query`, `Execute`, `Generate`"},
      {R"({"default_timeout_ms":-1})", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    try {
      confirmation_policy_from_json(parse_json(c.text));
      ADD_FAILURE() << "read " << c.text;
    } catch (const JsonReadError& error) {
      EXPECT_EQ(error.message(), c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace uruz
