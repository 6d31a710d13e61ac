/*
 * Checks that the recording helpers write to whichever span is current on the calling side,
 * without being handed one. A SpanScope makes a span current until the scope ends, and the helpers
 * then fill the fields that span declared when it was built. The tests read the values back from
 * the span itself, which outlives its scopes through a shared pointer.
 */
#include "telemetry/span.hpp"

#include <gtest/gtest.h>

namespace uruz::telemetry {
namespace {

using namespace std::chrono_literals;

TEST(RecordLlmUsage, WritesOnlyDeclaredFieldsOfTheCurrentSpan) {
  record_llm_usage(1, 2, 3, "stop");  // no current span: nothing happens

  // The span declares no field for the second count, so the 5 and the 6 passed below leave no
  // trace in its values.
  auto span = std::make_shared<Span>(
      "llm", std::vector<std::string>{std::string(kLlmPromptTokens), std::string(kLlmTotalTokens),
                                      std::string(kLlmStopReason)});
  {
    SpanScope scope(span);
    record_llm_usage(10, 5, 15, std::nullopt);
  }
  EXPECT_EQ(span->values(), (Json{{"qox.llm.prompt_tokens", 10}, {"qox.llm.total_tokens", 15}}));
  {
    SpanScope scope(span);
    record_llm_usage(11, 6, 17, "end_turn");
  }
  // A second recording overwrites the earlier values: 10 becomes 11 and 15 becomes 17.
  EXPECT_EQ(span->values(),
            (Json{{"qox.llm.prompt_tokens", 11}, {"qox.llm.total_tokens", 17}, {"qox.llm.stop_reason", "end_turn"}}));
  record_llm_usage(99, 99, 99, "late");  // the scope has ended
  EXPECT_EQ(span->value(kLlmPromptTokens), Json(11));
}

TEST(RecordToolResult, RecordsExitCodeSuccessAndWholeMilliseconds) {
  struct Case {
    int32_t exit_code;
    std::chrono::nanoseconds elapsed;
    Json want;
  };
  const std::vector<std::string> fields = {std::string(kToolExitCode), std::string(kToolSuccess),
                                           std::string(kToolDurationMs)};
  // Durations are cut down to whole milliseconds, not rounded: 1s + 2999999ns is 1002.999999 ms
  // and gives 1002, and 999999ns gives 0. Success is true for exit code 0 and false for 1 and -1.
  for (const auto& c : std::vector<Case>{
           {0, 1s + 2999999ns,
            Json{{"qox.tool.exit_code", 0}, {"qox.tool.success", true}, {"qox.tool.duration_ms", 1002}}},
           {1, 999999ns, Json{{"qox.tool.exit_code", 1}, {"qox.tool.success", false}, {"qox.tool.duration_ms", 0}}},
           {-1, 42ms, Json{{"qox.tool.exit_code", -1}, {"qox.tool.success", false}, {"qox.tool.duration_ms", 42}}}}) {
    auto span = std::make_shared<Span>("tool", fields);
    SpanScope scope(span);
    record_tool_result(c.exit_code, c.elapsed);
    EXPECT_EQ(span->values(), c.want) << c.exit_code;
  }
}

TEST(SpanScope, NestedScopesRestoreTheOuterSpan) {
  auto outer = std::make_shared<Span>("outer", std::vector<std::string>{std::string(kToolExitCode)});
  auto inner = std::make_shared<Span>("inner", std::vector<std::string>{std::string(kToolExitCode)});
  SpanScope a(outer);
  {
    SpanScope b(inner);
    EXPECT_EQ(current_span(), inner);
    record_tool_result(3, 0ns);
  }
  EXPECT_EQ(current_span(), outer);
  record_tool_result(4, 0ns);
  EXPECT_EQ(inner->value(kToolExitCode), Json(3));
  EXPECT_EQ(outer->value(kToolExitCode), Json(4));
  // Recording an undeclared name returns false instead of adding the field.
  EXPECT_FALSE(outer->record("qox.tool.undeclared", 1));
}

}  // namespace
}  // namespace uruz::telemetry
