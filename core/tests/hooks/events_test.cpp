/*
 * Checks what hooks get to see of an event and what their answers turn into. Events are built as
 * typed payloads, wrapped in a HookEvent and compared either as exact JSON text or through
 * accessors, some of which return a null pointer where the payload lacks the field. The name
 * tables tie the number of an event type to its two spellings. The last test covers the way back,
 * from a response with optional parts to a result whose defaults are filled in. The tests share no
 * state.
 */
#include "hooks/events.hpp"

#include <gtest/gtest.h>

#include "hooks/result.hpp"

namespace uruz {
namespace {

// The comparison is on text, not on parsed values, so key order and explicit nulls count. Payload
// keys stand in a fixed order, such as session_id, tool, args, and a missing optional is written
// as null rather than left out.
TEST(HookEventJson, EveryHookPointWritesItsPayloadInDeclaredOrder) {
  struct Case {
    HookEvent event;
    std::string want;
  };
  // The source text names file_path before b, yet the wanted text has b first: a Json value sorts
  // its keys, and only the event's own fields keep their order.
  const Json args = Json::parse(R"({"file_path":"src/a.rs","b":1})");
  // The extremes pin the number types: 4294967295 and 18446744073709551615 are the largest 32-bit
  // and 64-bit unsigned values, and the larger one would not survive a detour through a double or
  // a signed integer. The exit_code of -2 and the loaded_at of -5 need signed fields.
  const std::vector<Case> cases = {
      {{PreToolUseEvent{"s1", "read", args, "/w", {"ls", "grep"}}},
       R"({"event_type":"pre_tool_use","payload":{"session_id":"s1","tool":"read","args":{"b":1,"file_path":"src/a.rs"},"working_directory":"/w","recent_tools":["ls","grep"]}})"},
      {{PostToolUseEvent{"s1", "bash", Json{{"command", "ls"}}, {true, "ok", std::nullopt, 12}}},
       R"({"event_type":"post_tool_use","payload":{"session_id":"s1","tool":"bash","args":{"command":"ls"},"result":{"success":true,"output":"ok","exit_code":null,"duration_ms":12}}})"},
      {{PostToolUseEvent{"s1", "bash", Json::object(), {false, "", -2, 0}}},
       R"({"event_type":"post_tool_use","payload":{"session_id":"s1","tool":"bash","args":{},"result":{"success":false,"output":"","exit_code":-2,"duration_ms":0}}})"},
      {{GenerateStartEvent{"s1", "hi", std::nullopt, "openai", "gpt", {}}},
       R"({"event_type":"generate_start","payload":{"session_id":"s1","prompt":"hi","system_prompt":null,"model_provider":"openai","model_name":"gpt","available_tools":[]}})"},
      {{GenerateEndEvent{"s1", "hi", "yo", {}, {1, 2, 3}, 40}},
       R"({"event_type":"generate_end","payload":{"session_id":"s1","prompt":"hi","response_text":"yo","tool_calls":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3},"duration_ms":40}})"},
      {{GenerateEndEvent{"s1", "hi", "", {{"ls", Json{{"path", "."}}}}, {}, 0}},
       R"({"event_type":"generate_end","payload":{"session_id":"s1","prompt":"hi","response_text":"","tool_calls":[{"name":"ls","args":{"path":"."}}],"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0},"duration_ms":0}})"},
      {{SessionStartEvent{"s1", "sys", "anthropic", "claude"}},
       R"({"event_type":"session_start","payload":{"session_id":"s1","system_prompt":"sys","model_provider":"anthropic","model_name":"claude"}})"},
      {{SessionEndEvent{"s1", 4294967295u, 7, 18446744073709551615ull}},
       R"({"event_type":"session_end","payload":{"session_id":"s1","total_tokens":4294967295,"total_tool_calls":7,"duration_ms":18446744073709551615}})"},
      {{SkillLoadEvent{"review", {"read"}, "1.0", std::nullopt, -5}},
       R"({"event_type":"skill_load","payload":{"skill_name":"review","tool_names":["read"],"version":"1.0","description":null,"loaded_at":-5}})"},
      {{SkillUnloadEvent{"review", {}, 9}},
       R"({"event_type":"skill_unload","payload":{"skill_name":"review","tool_names":[],"duration_ms":9}})"},
      {{PrePromptEvent{"s1", "do it", "sys", 3}},
       R"({"event_type":"pre_prompt","payload":{"session_id":"s1","prompt":"do it","system_prompt":"sys","message_count":3}})"},
      {{PostResponseEvent{"s1", "done", 2, {5, 6, 11}, 100}},
       R"({"event_type":"post_response","payload":{"session_id":"s1","response_text":"done","tool_calls_count":2,"usage":{"prompt_tokens":5,"completion_tokens":6,"total_tokens":11},"duration_ms":100}})"},
      {{OnErrorEvent{"s1", ErrorType::PermissionDenied, "no", Json{{"tool", "bash"}}}},
       R"({"event_type":"on_error","payload":{"session_id":"s1","error_type":"permission_denied","error_message":"no","context":{"tool":"bash"}}})"},
      {{OnErrorEvent{"", ErrorType::LlmFailure, "", nullptr}},
       R"({"event_type":"on_error","payload":{"session_id":"","error_type":"llm_failure","error_message":"","context":null}})"},
  };
  for (const auto& c : cases) {
    // The target must be OrderedJson: converting to Json would sort the payload keys and break the
    // wanted order.
    OrderedJson out = c.event;
    EXPECT_EQ(to_text(out), c.want);
  }
}

// The row number is cast to the enum, so the table must follow the enumerators' order: row 4 is
// SessionStart, written session_start. An enumerator put in the middle shifts the rows after it,
// while one added at the end is not reached by the loop, which stops at the table's size.
TEST(HookEventJson, TypeAndErrorNamesFollowDiscriminantOrder) {
  const std::vector<std::pair<std::string, std::string>> want = {{"pre_tool_use", "PreToolUse"},
                                                                 {"post_tool_use", "PostToolUse"},
                                                                 {"generate_start", "GenerateStart"},
                                                                 {"generate_end", "GenerateEnd"},
                                                                 {"session_start", "SessionStart"},
                                                                 {"session_end", "SessionEnd"},
                                                                 {"skill_load", "SkillLoad"},
                                                                 {"skill_unload", "SkillUnload"},
                                                                 {"pre_prompt", "PrePrompt"},
                                                                 {"post_response", "PostResponse"},
                                                                 {"on_error", "OnError"}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(hook_event_type_name(static_cast<HookEventType>(i)), want[i].first);
    EXPECT_EQ(hook_event_type_debug(static_cast<HookEventType>(i)), want[i].second);
  }
  EXPECT_EQ(error_type_name(ErrorType::ToolFailure), "tool_failure");
  EXPECT_EQ(error_type_name(ErrorType::Timeout), "timeout");
  EXPECT_EQ(error_type_debug(ErrorType::LlmFailure), "LlmFailure");
  EXPECT_EQ(error_type_debug(ErrorType::Other), "Other");
}

TEST(HookEvent, ExposesMatchingFieldsOnlyWhereThePayloadHasThem) {
  HookEvent skill{SkillLoadEvent{"lint", {}, std::nullopt, std::nullopt, 0}};
  EXPECT_EQ(skill.event_type(), HookEventType::SkillLoad);
  // A skill event has no session in its payload; session_id() then gives an empty string, not a
  // null pointer as tool_name() does.
  EXPECT_EQ(skill.session_id(), "");
  ASSERT_NE(skill.skill_name(), nullptr);
  EXPECT_EQ(*skill.skill_name(), "lint");
  EXPECT_EQ(skill.tool_name(), nullptr);

  HookEvent post{PostToolUseEvent{"s9", "edit", Json{{"x", 1}}, {}}};
  EXPECT_EQ(post.event_type(), HookEventType::PostToolUse);
  EXPECT_EQ(post.session_id(), "s9");
  ASSERT_NE(post.tool_name(), nullptr);
  EXPECT_EQ(*post.tool_name(), "edit");
  // The parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*post.tool_args(), (Json{{"x", 1}}));
  EXPECT_EQ(post.skill_name(), nullptr);

  HookEvent prompt{PrePromptEvent{"s2", "p", std::nullopt, 0}};
  EXPECT_EQ(prompt.tool_args(), nullptr);
  EXPECT_EQ(prompt.session_id(), "s2");
}

TEST(HookResponseConversion, FillsDefaultsForMissingReasonAndDelay) {
  struct Case {
    HookResponse response;
    HookResult want;
  };
  // Each action takes only the part it uses. Continue with a reason, a delay of 5 and {"a":1}
  // keeps the JSON alone; Block without a reason says "Blocked"; Retry without a delay takes 1000,
  // while a given 250 stays; Skip drops all three values.
  const std::vector<Case> cases = {
      {{HookAction::Continue, std::nullopt, std::nullopt, std::nullopt}, HookResult::continue_with()},
      {{HookAction::Continue, "ignored", 5, Json{{"a", 1}}}, HookResult::continue_with(Json{{"a", 1}})},
      {{HookAction::Block, std::nullopt, std::nullopt, std::nullopt}, HookResult::block("Blocked")},
      {{HookAction::Block, "too risky", std::nullopt, Json(1)}, HookResult::block("too risky")},
      {{HookAction::Retry, std::nullopt, std::nullopt, std::nullopt}, HookResult::retry(1000)},
      {{HookAction::Retry, std::nullopt, 250, std::nullopt}, HookResult::retry(250)},
      {{HookAction::Skip, "x", 1, Json(2)}, HookResult::skip()},
  };
  for (const auto& c : cases) EXPECT_EQ(response_to_result(c.response), c.want);
}

}  // namespace
}  // namespace uruz
