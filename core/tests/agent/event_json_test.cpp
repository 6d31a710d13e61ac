#include "agent/event.hpp"

#include <gtest/gtest.h>

#include "llm/response.hpp"
#include "planning/plan.hpp"

namespace uruz {
namespace {

TEST(AgentEvent, WritesEveryKindWithSortedKeys) {
  TokenUsage usage{3, 2, 5, std::nullopt, std::nullopt};
  LlmResponseMeta meta;
  meta.provider = "openai";
  Task task;
  task.id = "1";
  task.content = "c";
  ExecutionPlan plan;
  plan.goal = "g";
  plan.steps = {task};
  plan.estimated_steps = 1;
  AgentGoal goal;
  goal.description = "d";
  goal.progress = 0.5f;
  goal.created_at = 10;
  const std::pair<AgentEvent, const char*> cases[] = {
      {AgentEvent::agent_start("p"), R"({"prompt":"p","type":"agent_start"})"},
      {AgentEvent::turn_start(1), R"({"turn":1,"type":"turn_start"})"},
      {AgentEvent::text_delta("t"), R"({"text":"t","type":"text_delta"})"},
      {AgentEvent::tool_start("i", "n"), R"({"id":"i","name":"n","type":"tool_start"})"},
      {AgentEvent::tool_input_delta("{"), R"({"delta":"{","type":"tool_input_delta"})"},
      {AgentEvent::tool_end("i", "n", "o", -1, std::nullopt),
       R"({"exit_code":-1,"id":"i","name":"n","output":"o","type":"tool_end"})"},
      {AgentEvent::tool_end("i", "n", "o", 0, Json{{"k", 1}}),
       R"({"exit_code":0,"id":"i","metadata":{"k":1},"name":"n","output":"o","type":"tool_end"})"},
      {AgentEvent::tool_output_delta("i", "n", "d"), R"({"delta":"d","id":"i","name":"n","type":"tool_output_delta"})"},
      {AgentEvent::turn_end(1, usage),
       R"({"turn":1,"type":"turn_end","usage":{"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":2,"prompt_tokens":3,"total_tokens":5}})"},
      {AgentEvent::agent_end("x", usage, std::nullopt),
       R"({"text":"x","type":"agent_end","usage":{"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":2,"prompt_tokens":3,"total_tokens":5}})"},
      {AgentEvent::agent_end("x", usage, meta),
       R"({"meta":{"provider":"openai"},"text":"x","type":"agent_end","usage":{"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":2,"prompt_tokens":3,"total_tokens":5}})"},
      {AgentEvent::error("m"), R"({"message":"m","type":"error"})"},
      {AgentEvent::confirmation_required("i", "n", Json{{"a", 1}}, 100),
       R"({"args":{"a":1},"timeout_ms":100,"tool_id":"i","tool_name":"n","type":"confirmation_required"})"},
      {AgentEvent::confirmation_received("i", true, std::nullopt),
       R"({"approved":true,"reason":null,"tool_id":"i","type":"confirmation_received"})"},
      {AgentEvent::confirmation_timeout("i", "rejected"),
       R"({"action_taken":"rejected","tool_id":"i","type":"confirmation_timeout"})"},
      {AgentEvent::external_task_pending("t", "s", "Query", "read", Json{{"p", 1}}, 5),
       R"({"command_type":"read","lane":"Query","payload":{"p":1},"session_id":"s","task_id":"t","timeout_ms":5,"type":"external_task_pending"})"},
      {AgentEvent::external_task_completed("t", "s", false),
       R"({"session_id":"s","success":false,"task_id":"t","type":"external_task_completed"})"},
      {AgentEvent::permission_denied("i", "n", Json::object(), "r"),
       R"({"args":{},"reason":"r","tool_id":"i","tool_name":"n","type":"permission_denied"})"},
      {AgentEvent::context_resolving({"a", "b"}), R"({"providers":["a","b"],"type":"context_resolving"})"},
      {AgentEvent::context_resolved(2, 30), R"({"total_items":2,"total_tokens":30,"type":"context_resolved"})"},
      {AgentEvent::command_dead_lettered("c", "t", "l", "e", 3),
       R"({"attempts":3,"command_id":"c","command_type":"t","error":"e","lane":"l","type":"command_dead_lettered"})"},
      {AgentEvent::command_retry("c", "t", "l", 2, 100),
       R"({"attempt":2,"command_id":"c","command_type":"t","delay_ms":100,"lane":"l","type":"command_retry"})"},
      {AgentEvent::queue_alert("warn", "depth", "m"), R"({"alert_type":"depth","level":"warn","message":"m","type":"queue_alert"})"},
      {AgentEvent::task_updated("s", {task}),
       R"({"session_id":"s","tasks":[{"content":"c","id":"1","priority":"medium","status":"pending"}],"type":"task_updated"})"},
      {AgentEvent::memory_stored("m", "success", 0.8f, {"success", "read"}),
       R"({"importance":0.8,"memory_id":"m","memory_type":"success","tags":["success","read"],"type":"memory_stored"})"},
      {AgentEvent::memory_recalled("m", "c", 0.7f), R"({"content":"c","memory_id":"m","relevance":0.7,"type":"memory_recalled"})"},
      {AgentEvent::memories_searched(std::nullopt, {}, 0), R"({"query":null,"result_count":0,"tags":[],"type":"memories_searched"})"},
      {AgentEvent::memory_cleared("short_term", 4), R"({"count":4,"tier":"short_term","type":"memory_cleared"})"},
      {AgentEvent::subagent_start("t", "s", "p", "explore"),
       R"({"agent":"explore","parent_session_id":"p","session_id":"s","task_id":"t","type":"subagent_start"})"},
      {AgentEvent::subagent_progress("t", "s", "running", Json::object()),
       R"({"metadata":{},"session_id":"s","status":"running","task_id":"t","type":"subagent_progress"})"},
      {AgentEvent::subagent_end("t", "s", "a", "o", true),
       R"({"agent":"a","output":"o","session_id":"s","success":true,"task_id":"t","type":"subagent_end"})"},
      {AgentEvent::planning_start("p"), R"({"prompt":"p","type":"planning_start"})"},
      {AgentEvent::planning_end(plan, 1),
       R"({"estimated_steps":1,"plan":{"complexity":"Simple","estimated_steps":1,"goal":"g","required_tools":[],"steps":[{"content":"c","id":"1","priority":"medium","status":"pending"}]},"type":"planning_end"})"},
      {AgentEvent::step_start("1", "c", 1, 2), R"({"description":"c","step_id":"1","step_number":1,"total_steps":2,"type":"step_start"})"},
      {AgentEvent::step_end("1", TaskStatus::Failed, 1, 2), R"({"status":"failed","step_id":"1","step_number":1,"total_steps":2,"type":"step_end"})"},
      {AgentEvent::goal_extracted(goal),
       R"({"goal":{"achieved":false,"achieved_at":null,"created_at":10,"description":"d","progress":0.5,"success_criteria":[]},"type":"goal_extracted"})"},
      {AgentEvent::goal_progress("g", 0.25f, 1, 4), R"({"completed_steps":1,"goal":"g","progress":0.25,"total_steps":4,"type":"goal_progress"})"},
      {AgentEvent::goal_achieved("g", 9, -1), R"({"duration_ms":-1,"goal":"g","total_steps":9,"type":"goal_achieved"})"},
      {AgentEvent::context_compacted("s", 31, 23, 0.81f),
       R"({"after_messages":23,"before_messages":31,"percent_before":0.81,"session_id":"s","type":"context_compacted"})"},
      {AgentEvent::persistence_failed("s", "save", "disk"), R"({"error":"disk","operation":"save","session_id":"s","type":"persistence_failed"})"},
      {AgentEvent::btw_answer("q", "a", usage),
       R"({"answer":"a","question":"q","type":"btw_answer","usage":{"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":2,"prompt_tokens":3,"total_tokens":5}})"},
  };
  for (const auto& [event, want] : cases) EXPECT_EQ(to_text(event.to_json()), want) << event.type();
  EXPECT_EQ(agent_event_type_name(AgentEvent::Kind::BtwAnswer), "btw_answer");
}

}  // namespace
}  // namespace uruz
