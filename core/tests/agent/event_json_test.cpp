/*
 * Pins down the exact JSON text of agent events. Each test builds a few records, such as usage,
 * tasks, a plan and a goal, and puts them into a table that pairs an event with the text it must
 * give. A loop then turns each event into Json, prints it with to_text and compares whole strings,
 * so key order, null against a left-out key, and number format all count. The first table goes for
 * breadth and checks through the variant index that no kind is left out; the second goes for
 * limits, empty values and fully set records.
 */
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "agent/event.hpp"
#include "llm/response.hpp"
#include "planning/plan.hpp"

namespace uruz {
namespace {

// Keys are sorted at each depth, and the "type" tag gets no special place: it stands after "turn"
// but before "usage" in a turn_end event. A new key therefore lands in the middle of the text, and
// each row that holds it has to be edited there.
TEST(AgentEvent, WritesEveryKindWithSortedKeys) {
  // The values are prompt 3, completion 2, total 5, then the two cache counts. The cache counts
  // are unset here and must still be written, as null, so a reader finds the same five usage keys
  // whether or not a count is known.
  TokenUsage usage{3, 2, 5, std::nullopt, std::nullopt};
  LlmResponseMeta meta;
  // Only the provider is set, so the expected meta is just {"provider":"openai"}. Unset members of
  // this record are left out, unlike the unset cache counts of the usage, which are written as
  // null.
  meta.provider = "openai";
  // Only id and content are filled in. The expected text then shows the defaults, priority
  // "medium" and status "pending", and shows that an unset tool, success criterion and empty
  // dependency list give no keys at all.
  Task task;
  task.id = "1";
  task.content = "c";
  // Complexity and required_tools keep their defaults, which must appear as "Simple" and []. A
  // plan writes its empty list, while a task leaves out its empty dependencies.
  ExecutionPlan plan;
  plan.goal = "g";
  plan.steps = {task};
  plan.estimated_steps = 1;
  // The fields achieved, achieved_at and success_criteria are not set, so the goal must be written
  // with false, null and [] for them.
  AgentGoal goal;
  goal.description = "d";
  // One half is exact in binary. The rows with 0.8f, 0.7f and 0.81f are the harder ones: they must
  // print the short decimal of the float, as 0.8, and not the longer digits that show when the
  // float is widened to a double first.
  goal.progress = 0.5f;
  goal.created_at = 10;
  // A row is an event and its full expected text. ToolEndEvent and AgentEndEvent have two rows
  // each, because their optional metadata and meta are left out when unset and written when set;
  // one row alone would not show both forms. The raw string literals live for the whole program,
  // so plain pointers to them are enough.
  const std::pair<AgentEvent, const char*> cases[] = {
      {AgentEvent{AgentStartEvent{"p"}}, R"({"prompt":"p","type":"agent_start"})"},
      {AgentEvent{TurnStartEvent{1}}, R"({"turn":1,"type":"turn_start"})"},
      {AgentEvent{TextDeltaEvent{"t"}}, R"({"text":"t","type":"text_delta"})"},
      {AgentEvent{ToolStartEvent{"i", "n"}}, R"({"id":"i","name":"n","type":"tool_start"})"},
      {AgentEvent{ToolInputDeltaEvent{"{"}}, R"({"delta":"{","type":"tool_input_delta"})"},
      {AgentEvent{ToolEndEvent{"i", "n", "o", -1, std::nullopt}},
       R"({"exit_code":-1,"id":"i","name":"n","output":"o","type":"tool_end"})"},
      {AgentEvent{ToolEndEvent{"i", "n", "o", 0, Json{{"k", 1}}}},
       R"({"exit_code":0,"id":"i","metadata":{"k":1},"name":"n","output":"o","type":"tool_end"})"},
      {AgentEvent{ToolOutputDeltaEvent{"i", "n", "d"}},
       R"({"delta":"d","id":"i","name":"n","type":"tool_output_delta"})"},
      {AgentEvent{TurnEndEvent{1, usage}},
       R"({"turn":1,"type":"turn_end","usage":{"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":2,"prompt_tokens":3,"total_tokens":5}})"},
      {AgentEvent{AgentEndEvent{"x", usage, std::nullopt}},
       R"({"text":"x","type":"agent_end","usage":{"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":2,"prompt_tokens":3,"total_tokens":5}})"},
      {AgentEvent{AgentEndEvent{"x", usage, meta}},
       R"({"meta":{"provider":"openai"},"text":"x","type":"agent_end","usage":{"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":2,"prompt_tokens":3,"total_tokens":5}})"},
      {AgentEvent{ErrorEvent{"m"}}, R"({"message":"m","type":"error"})"},
      {AgentEvent{ConfirmationRequiredEvent{"i", "n", Json{{"a", 1}}, 100}},
       R"({"args":{"a":1},"timeout_ms":100,"tool_id":"i","tool_name":"n","type":"confirmation_required"})"},
      {AgentEvent{ConfirmationReceivedEvent{"i", true, std::nullopt}},
       R"({"approved":true,"reason":null,"tool_id":"i","type":"confirmation_received"})"},
      {AgentEvent{ConfirmationTimeoutEvent{"i", "rejected"}},
       R"({"action_taken":"rejected","tool_id":"i","type":"confirmation_timeout"})"},
      {AgentEvent{ExternalTaskPendingEvent{"t", "s", SessionLane::Query, "read", Json{{"p", 1}}, 5}},
       R"({"command_type":"read","lane":"Query","payload":{"p":1},"session_id":"s","task_id":"t","timeout_ms":5,"type":"external_task_pending"})"},
      {AgentEvent{ExternalTaskCompletedEvent{"t", "s", false}},
       R"({"session_id":"s","success":false,"task_id":"t","type":"external_task_completed"})"},
      {AgentEvent{PermissionDeniedEvent{"i", "n", Json::object(), "r"}},
       R"({"args":{},"reason":"r","tool_id":"i","tool_name":"n","type":"permission_denied"})"},
      {AgentEvent{ContextResolvingEvent{{"a", "b"}}}, R"({"providers":["a","b"],"type":"context_resolving"})"},
      {AgentEvent{ContextResolvedEvent{2, 30}}, R"({"total_items":2,"total_tokens":30,"type":"context_resolved"})"},
      {AgentEvent{CommandDeadLetteredEvent{"c", "t", "l", "e", 3}},
       R"({"attempts":3,"command_id":"c","command_type":"t","error":"e","lane":"l","type":"command_dead_lettered"})"},
      {AgentEvent{CommandRetryEvent{"c", "t", "l", 2, 100}},
       R"({"attempt":2,"command_id":"c","command_type":"t","delay_ms":100,"lane":"l","type":"command_retry"})"},
      {AgentEvent{QueueAlertEvent{"warn", "depth", "m"}},
       R"({"alert_type":"depth","level":"warn","message":"m","type":"queue_alert"})"},
      {AgentEvent{TaskUpdatedEvent{"s", {task}}},
       R"({"session_id":"s","tasks":[{"content":"c","id":"1","priority":"medium","status":"pending"}],"type":"task_updated"})"},
      {AgentEvent{MemoryStoredEvent{"m", "success", 0.8f, {"success", "read"}}},
       R"({"importance":0.8,"memory_id":"m","memory_type":"success","tags":["success","read"],"type":"memory_stored"})"},
      {AgentEvent{MemoryRecalledEvent{"m", "c", 0.7f}},
       R"({"content":"c","memory_id":"m","relevance":0.7,"type":"memory_recalled"})"},
      {AgentEvent{MemoriesSearchedEvent{std::nullopt, {}, 0}},
       R"({"query":null,"result_count":0,"tags":[],"type":"memories_searched"})"},
      {AgentEvent{MemoryClearedEvent{"short_term", 4}}, R"({"count":4,"tier":"short_term","type":"memory_cleared"})"},
      {AgentEvent{SubagentStartEvent{"t", "s", "p", "explore", "d"}},
       R"({"agent":"explore","description":"d","parent_session_id":"p","session_id":"s","task_id":"t","type":"subagent_start"})"},
      {AgentEvent{SubagentProgressEvent{"t", "s", "running", Json::object()}},
       R"({"metadata":{},"session_id":"s","status":"running","task_id":"t","type":"subagent_progress"})"},
      {AgentEvent{SubagentEndEvent{"t", "s", "a", "o", true}},
       R"({"agent":"a","output":"o","session_id":"s","success":true,"task_id":"t","type":"subagent_end"})"},
      {AgentEvent{PlanningStartEvent{"p"}}, R"({"prompt":"p","type":"planning_start"})"},
      {AgentEvent{PlanningEndEvent{plan, 1}},
       R"({"estimated_steps":1,"plan":{"complexity":"Simple","estimated_steps":1,"goal":"g","required_tools":[],"steps":[{"content":"c","id":"1","priority":"medium","status":"pending"}]},"type":"planning_end"})"},
      {AgentEvent{StepStartEvent{"1", "c", 1, 2}},
       R"({"description":"c","step_id":"1","step_number":1,"total_steps":2,"type":"step_start"})"},
      {AgentEvent{StepEndEvent{"1", TaskStatus::Failed, 1, 2}},
       R"({"status":"failed","step_id":"1","step_number":1,"total_steps":2,"type":"step_end"})"},
      {AgentEvent{GoalExtractedEvent{goal}},
       R"({"goal":{"achieved":false,"achieved_at":null,"created_at":10,"description":"d","progress":0.5,"success_criteria":[]},"type":"goal_extracted"})"},
      {AgentEvent{GoalProgressEvent{"g", 0.25f, 1, 4}},
       R"({"completed_steps":1,"goal":"g","progress":0.25,"total_steps":4,"type":"goal_progress"})"},
      {AgentEvent{GoalAchievedEvent{"g", 9, -1}},
       R"({"duration_ms":-1,"goal":"g","total_steps":9,"type":"goal_achieved"})"},
      {AgentEvent{ContextCompactedEvent{"s", 31, 23, 0.81f}},
       R"({"after_messages":23,"before_messages":31,"percent_before":0.81,"session_id":"s","type":"context_compacted"})"},
      {AgentEvent{PersistenceFailedEvent{"s", "save", "disk"}},
       R"({"error":"disk","operation":"save","session_id":"s","type":"persistence_failed"})"},
      {AgentEvent{BtwAnswerEvent{"q", "a", usage}},
       R"({"answer":"a","question":"q","type":"btw_answer","usage":{"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":2,"prompt_tokens":3,"total_tokens":5}})"},
  };
  // Holds the variant index of each event seen. A set is used so that a kind with two rows counts
  // once.
  std::set<size_t> kinds;
  for (const auto& [event, want] : cases) {
    // The copy initialisation goes through the implicit conversion from AgentEvent to Json, the
    // same one that any code assigning an event to a Json gets.
    Json json = event;
    // The event's type is printed on failure to name the row. EXPECT rather than ASSERT lets the
    // loop go on, so one run reports all rows that differ.
    EXPECT_EQ(to_text(json), want) << event.type();
    // The text comparison covers only the tag inside the JSON. This line ties that tag to what
    // type() returns, so that neither can be renamed without the other.
    EXPECT_EQ(json["type"], event.type());
    kinds.insert(event.payload.index());
  }
  // The table has 41 rows, of which two kinds take two each, which leaves 39 different indices.
  // They must equal the number of alternatives in the payload variant, so a kind added to the
  // variant without a row here fails the test.
  EXPECT_EQ(kinds.size(), std::variant_size_v<AgentEvent::Payload>);
}

// Integer limits, texts that need escapes, empty texts and lists, metadata that is
// null, nested values built in another key order, non-finite floats (null) and
// the nested records with every member set.
TEST(AgentEvent, WritesLimitsEmptiesAndFullRecordsAsBefore) {
  // Here the cache counts are set to 2 and 0. The zero matters: it must be written as 0, because
  // null is kept for a count that is not known.
  TokenUsage cached{7, 4, 11, 2, 0};
  // The members are given in declaration order: provider, request model, request URL, response id,
  // response model, response object, then 12 for first_token_ms and 340 for duration_ms. Sorting
  // puts duration_ms first in the text, so swapping the last two numbers would show up at once.
  LlmResponseMeta meta{"anthropic", "m-req", "https://x/v1", "resp-1", "m-resp", "message", 12, 340};
  // This task keeps its defaults and stands beside the full one in the same list, so one row shows
  // both the short and the long form of a task.
  Task plain;
  plain.id = "s1";
  plain.content = "read";
  Task full;
  full.id = "s2";
  // The quotes inside the text must come out escaped, also when the task sits deep inside a plan's
  // steps.
  full.content = "write \"it\"";
  // Task states are written in lower case with underscores, here "in_progress". Complexity and
  // lane names keep the spelling of their enumerators, as in "VeryComplex" and "Generate", so the
  // two styles must not be unified by accident.
  full.status = TaskStatus::InProgress;
  full.priority = TaskPriority::High;
  full.tool = "write";
  // A non-empty list makes the "dependencies" key appear. With tool and success_criteria also set,
  // each key that the plain task leaves out is present here.
  full.dependencies = {"s1"};
  full.success_criteria = "file exists";
  ExecutionPlan plan;
  plan.goal = "ship";
  plan.steps = {plain, full};
  plan.complexity = Complexity::VeryComplex;
  plan.required_tools = {"read", "write"};
  // The plan says 2 while the event that carries it is built with 0. The expected text has both
  // numbers, one inside "plan" and one beside it, so taking one field for the other would fail.
  plan.estimated_steps = 2;
  AgentGoal goal;
  goal.description = "done";
  goal.success_criteria = {"tests pass", "docs"};
  // A whole number held in a float must keep its decimal point and print as 1.0, not 1. The 0.0f
  // of the context_compacted row checks the same for zero.
  goal.progress = 1.0f;
  goal.achieved = true;
  // Negative, so that a conversion of the time stamp through an unsigned type would show as a huge
  // number.
  goal.created_at = -5;
  goal.achieved_at = 99;
  // JSON has no form for NaN or infinity, so such a float must become null and the rest of the
  // event must still be written. The rows try NaN as an importance, minus infinity as a relevance
  // and plus infinity as a progress.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // This is 18446744073709551615. It fits neither a signed 64-bit integer nor a double without
  // loss, so a detour through either of these types would change the printed digits.
  const uint64_t u64_max = std::numeric_limits<uint64_t>::max();
  const Json nested = Json::parse(R"({"z":[1,{"y":null,"b":true}],"a":"\u00fc"})");
  const std::pair<AgentEvent, const char*> cases[] = {
      {AgentEvent{AgentStartEvent{"fix \"it\"\n\tnow \xc3\xbc \x01"}},
       R"({"prompt":"fix \"it\"\n\tnow ü \u0001","type":"agent_start"})"},
      {AgentEvent{TurnStartEvent{u64_max}}, R"({"turn":18446744073709551615,"type":"turn_start"})"},
      {AgentEvent{TextDeltaEvent{""}}, R"({"text":"","type":"text_delta"})"},
      {AgentEvent{ToolStartEvent{"call_1", "read"}}, R"({"id":"call_1","name":"read","type":"tool_start"})"},
      {AgentEvent{ToolInputDeltaEvent{"{\"path\":"}}, R"({"delta":"{\"path\":","type":"tool_input_delta"})"},
      {AgentEvent{ToolEndEvent{"i", "n", "", std::numeric_limits<int32_t>::min(), std::nullopt}},
       R"({"exit_code":-2147483648,"id":"i","name":"n","output":"","type":"tool_end"})"},
      {AgentEvent{ToolEndEvent{"i", "n", "o", 0, nested}},
       R"({"exit_code":0,"id":"i","metadata":{"a":"ü","z":[1,{"b":true,"y":null}]},"name":"n","output":"o","type":"tool_end"})"},
      {AgentEvent{ToolEndEvent{"i", "n", "o", 2, Json(nullptr)}},
       R"({"exit_code":2,"id":"i","metadata":null,"name":"n","output":"o","type":"tool_end"})"},
      {AgentEvent{ToolOutputDeltaEvent{"i", "n", "line\r\n"}},
       R"({"delta":"line\r\n","id":"i","name":"n","type":"tool_output_delta"})"},
      {AgentEvent{TurnEndEvent{0, cached}},
       R"({"turn":0,"type":"turn_end","usage":{"cache_read_tokens":2,"cache_write_tokens":0,"completion_tokens":4,"prompt_tokens":7,"total_tokens":11}})"},
      {AgentEvent{AgentEndEvent{"x", cached, meta}},
       R"({"meta":{"duration_ms":340,"first_token_ms":12,"provider":"anthropic","request_model":"m-req","request_url":"https://x/v1","response_id":"resp-1","response_model":"m-resp","response_object":"message"},"text":"x","type":"agent_end","usage":{"cache_read_tokens":2,"cache_write_tokens":0,"completion_tokens":4,"prompt_tokens":7,"total_tokens":11}})"},
      {AgentEvent{AgentEndEvent{"x", TokenUsage{}, LlmResponseMeta{}}},
       R"({"meta":{},"text":"x","type":"agent_end","usage":{"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":0,"prompt_tokens":0,"total_tokens":0}})"},
      {AgentEvent{ErrorEvent{""}}, R"({"message":"","type":"error"})"},
      {AgentEvent{ConfirmationRequiredEvent{"i", "n", nested, u64_max}},
       R"({"args":{"a":"ü","z":[1,{"b":true,"y":null}]},"timeout_ms":18446744073709551615,"tool_id":"i","tool_name":"n","type":"confirmation_required"})"},
      {AgentEvent{ConfirmationReceivedEvent{"i", false, "user said no"}},
       R"({"approved":false,"reason":"user said no","tool_id":"i","type":"confirmation_received"})"},
      {AgentEvent{ConfirmationTimeoutEvent{"i", "auto_approved"}},
       R"({"action_taken":"auto_approved","tool_id":"i","type":"confirmation_timeout"})"},
      {AgentEvent{ExternalTaskPendingEvent{"t", "s", SessionLane::Generate, "tool:bash", Json::array({1, "a"}), 0}},
       R"({"command_type":"tool:bash","lane":"Generate","payload":[1,"a"],"session_id":"s","task_id":"t","timeout_ms":0,"type":"external_task_pending"})"},
      {AgentEvent{ExternalTaskCompletedEvent{"t", "s", true}},
       R"({"session_id":"s","success":true,"task_id":"t","type":"external_task_completed"})"},
      {AgentEvent{PermissionDeniedEvent{"i", "n", nested, "Blocked"}},
       R"({"args":{"a":"ü","z":[1,{"b":true,"y":null}]},"reason":"Blocked","tool_id":"i","tool_name":"n","type":"permission_denied"})"},
      {AgentEvent{ContextResolvingEvent{{}}}, R"({"providers":[],"type":"context_resolving"})"},
      {AgentEvent{ContextResolvedEvent{0, u64_max}},
       R"({"total_items":0,"total_tokens":18446744073709551615,"type":"context_resolved"})"},
      {AgentEvent{CommandDeadLetteredEvent{"c", "t", "Execute", "", std::numeric_limits<uint32_t>::max()}},
       R"({"attempts":4294967295,"command_id":"c","command_type":"t","error":"","lane":"Execute","type":"command_dead_lettered"})"},
      {AgentEvent{CommandRetryEvent{"c", "t", "free text", 0, u64_max}},
       R"({"attempt":0,"command_id":"c","command_type":"t","delay_ms":18446744073709551615,"lane":"free text","type":"command_retry"})"},
      {AgentEvent{QueueAlertEvent{"", "", ""}}, R"({"alert_type":"","level":"","message":"","type":"queue_alert"})"},
      {AgentEvent{TaskUpdatedEvent{"s", {}}}, R"({"session_id":"s","tasks":[],"type":"task_updated"})"},
      {AgentEvent{TaskUpdatedEvent{"s", {plain, full}}},
       R"({"session_id":"s","tasks":[{"content":"read","id":"s1","priority":"medium","status":"pending"},{"content":"write \"it\"","dependencies":["s1"],"id":"s2","priority":"high","status":"in_progress","success_criteria":"file exists","tool":"write"}],"type":"task_updated"})"},
      {AgentEvent{MemoryStoredEvent{"m", "failure", nan, {}}},
       R"({"importance":null,"memory_id":"m","memory_type":"failure","tags":[],"type":"memory_stored"})"},
      {AgentEvent{MemoryStoredEvent{"m", "success", 0.9f, {"b", "a"}}},
       R"({"importance":0.9,"memory_id":"m","memory_type":"success","tags":["b","a"],"type":"memory_stored"})"},
      {AgentEvent{MemoryRecalledEvent{"m", "c", 0.1f}},
       R"({"content":"c","memory_id":"m","relevance":0.1,"type":"memory_recalled"})"},
      {AgentEvent{MemoryRecalledEvent{"m", "c", -inf}},
       R"({"content":"c","memory_id":"m","relevance":null,"type":"memory_recalled"})"},
      {AgentEvent{MemoriesSearchedEvent{"q", {"t1"}, u64_max}},
       R"({"query":"q","result_count":18446744073709551615,"tags":["t1"],"type":"memories_searched"})"},
      {AgentEvent{MemoryClearedEvent{"", 0}}, R"({"count":0,"tier":"","type":"memory_cleared"})"},
      {AgentEvent{SubagentStartEvent{"t", "s", "", "general", ""}},
       R"({"agent":"general","description":"","parent_session_id":"","session_id":"s","task_id":"t","type":"subagent_start"})"},
      {AgentEvent{SubagentProgressEvent{"t", "s", "", nested}},
       R"({"metadata":{"a":"ü","z":[1,{"b":true,"y":null}]},"session_id":"s","status":"","task_id":"t","type":"subagent_progress"})"},
      {AgentEvent{SubagentEndEvent{"t", "s", "a", "", false}},
       R"({"agent":"a","output":"","session_id":"s","success":false,"task_id":"t","type":"subagent_end"})"},
      {AgentEvent{PlanningStartEvent{""}}, R"({"prompt":"","type":"planning_start"})"},
      {AgentEvent{PlanningEndEvent{plan, 0}},
       R"({"estimated_steps":0,"plan":{"complexity":"VeryComplex","estimated_steps":2,"goal":"ship","required_tools":["read","write"],"steps":[{"content":"read","id":"s1","priority":"medium","status":"pending"},{"content":"write \"it\"","dependencies":["s1"],"id":"s2","priority":"high","status":"in_progress","success_criteria":"file exists","tool":"write"}]},"type":"planning_end"})"},
      {AgentEvent{PlanningEndEvent{ExecutionPlan{}, 3}},
       R"({"estimated_steps":3,"plan":{"complexity":"Simple","estimated_steps":0,"goal":"","required_tools":[],"steps":[]},"type":"planning_end"})"},
      {AgentEvent{StepStartEvent{"1", "", 0, u64_max}},
       R"({"description":"","step_id":"1","step_number":0,"total_steps":18446744073709551615,"type":"step_start"})"},
      {AgentEvent{StepEndEvent{"1", TaskStatus::Skipped, 2, 2}},
       R"({"status":"skipped","step_id":"1","step_number":2,"total_steps":2,"type":"step_end"})"},
      {AgentEvent{StepEndEvent{"1", TaskStatus::Cancelled, 2, 2}},
       R"({"status":"cancelled","step_id":"1","step_number":2,"total_steps":2,"type":"step_end"})"},
      {AgentEvent{StepEndEvent{"1", TaskStatus::InProgress, 2, 2}},
       R"({"status":"in_progress","step_id":"1","step_number":2,"total_steps":2,"type":"step_end"})"},
      {AgentEvent{GoalExtractedEvent{goal}},
       R"({"goal":{"achieved":true,"achieved_at":99,"created_at":-5,"description":"done","progress":1.0,"success_criteria":["tests pass","docs"]},"type":"goal_extracted"})"},
      {AgentEvent{GoalProgressEvent{"g", inf, 0, 0}},
       R"({"completed_steps":0,"goal":"g","progress":null,"total_steps":0,"type":"goal_progress"})"},
      {AgentEvent{GoalProgressEvent{"g", 1.0f / 3, 1, 3}},
       R"({"completed_steps":1,"goal":"g","progress":0.33333334,"total_steps":3,"type":"goal_progress"})"},
      {AgentEvent{GoalAchievedEvent{"g", 0, std::numeric_limits<int64_t>::min()}},
       R"({"duration_ms":-9223372036854775808,"goal":"g","total_steps":0,"type":"goal_achieved"})"},
      {AgentEvent{ContextCompactedEvent{"", 0, u64_max, 0.0f}},
       R"({"after_messages":18446744073709551615,"before_messages":0,"percent_before":0.0,"session_id":"","type":"context_compacted"})"},
      {AgentEvent{PersistenceFailedEvent{"s", "", "e"}},
       R"({"error":"e","operation":"","session_id":"s","type":"persistence_failed"})"},
      {AgentEvent{BtwAnswerEvent{"", "", cached}},
       R"({"answer":"","question":"","type":"btw_answer","usage":{"cache_read_tokens":2,"cache_write_tokens":0,"completion_tokens":4,"prompt_tokens":7,"total_tokens":11}})"},
  };
  // Only the text is compared here, as the first test already ties the tag to type() and counts
  // the kinds. This table is free to repeat or omit kinds.
  for (const auto& [event, want] : cases) {
    Json json = event;
    // Several rows share a type, so the printed name narrows a failure down to a kind; the two
    // differing texts then tell which row it was.
    EXPECT_EQ(to_text(json), want) << event.type();
  }
}

}  // namespace
}  // namespace uruz
