#include <array>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "orchestrator/config.hpp"
#include "orchestrator/control.hpp"
#include "orchestrator/events.hpp"
#include "orchestrator/state.hpp"

namespace uruz {
namespace {

std::string text_of(const Json& value) { return to_text(value); }

TEST(SubAgentConfigJson, NewWritesNullsDefaultsAndLeavesOutUnsetKeys) {
  EXPECT_EQ(text_of(Json(SubAgentConfig::make("general", "do it"))),
            R"({"agent_dirs":[],"agent_type":"general","description":"","max_steps":null,"metadata":null,)"
            R"("permissive":false,"permissive_deny":[],"prompt":"do it","skill_dirs":[],"timeout_ms":null,)"
            R"("workspace":"."})");
  EXPECT_EQ(default_workspace(), ".");
}

TEST(SubAgentConfigJson, BuildersAndOptionalFieldsAreWritten) {
  SessionQueueConfig lanes;
  lanes.execute_max_concurrency = 3;
  auto config = SubAgentConfig::make("explore", "look")
                    .with_agent_dirs({"agents"})
                    .with_skill_dirs({"skills", "more"})
                    .with_permissive_deny({"bash"})
                    .with_lane_config(lanes);
  config.parent_id = "parent-1";
  config.max_steps = 4;
  config.timeout_ms = 9000;
  config.metadata = Json{{"k", 1}};
  Json json = config;
  EXPECT_EQ(json["agent_dirs"], Json::array({"agents"}));
  EXPECT_EQ(json["skill_dirs"], Json::array({"skills", "more"}));
  EXPECT_EQ(json["permissive_deny"], Json::array({"bash"}));
  EXPECT_EQ(json["parent_id"], "parent-1");
  EXPECT_EQ(json["max_steps"], 4);
  EXPECT_EQ(json["timeout_ms"], 9000);
  EXPECT_EQ(json["metadata"], (Json{{"k", 1}}));
  // The lane configuration is written in its own camel-case form.
  EXPECT_EQ(json["lane_config"]["executeMaxConcurrency"], 3);
  EXPECT_EQ(json["lane_config"]["controlMaxConcurrency"], 2);
}

TEST(AgentSlot, NewHasNoRoleAndBecomesTheSameConfig) {
  auto slot = AgentSlot::make("plan", "think").with_permissive_deny({"write"}).with_agent_dirs({"a"});
  slot.description = "planner";
  slot.permissive = true;
  EXPECT_FALSE(slot.role.has_value());
  auto same = SubAgentConfig::make("plan", "think").with_permissive_deny({"write"}).with_agent_dirs({"a"});
  same.description = "planner";
  same.permissive = true;
  EXPECT_EQ(Json(slot.to_config()), Json(same));
}

TEST(SubAgentStateForms, JsonAndTextOfEveryState) {
  struct Case {
    SubAgentState state;
    std::string json, text;
    bool active;
  };
  const std::vector<Case> cases = {
      {SubAgentState::initializing(), R"("Initializing")", "Initializing", true},
      {SubAgentState::running(), R"("Running")", "Running", true},
      {SubAgentState::paused(), R"("Paused")", "Paused", true},
      {SubAgentState::completed(true, "done"), R"({"Completed":{"output":"done","success":true}})",
       R"(Completed { success: true, output: "done" })", false},
      {SubAgentState::cancelled(), R"("Cancelled")", "Cancelled", false},
      {SubAgentState::error("boom"), R"({"Error":{"message":"boom"}})", R"(Error { message: "boom" })", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(Json(c.state)), c.json) << c.text;
    EXPECT_EQ(c.state.to_text(), c.text);
    EXPECT_EQ(c.state.is_active(), c.active) << c.text;
  }
}

TEST(SubAgentStateForms, TextFormEscapesQuotedFields) {
  struct Case {
    std::string message, want;
  };
  for (const auto& c : std::vector<Case>{
           {R"(say "hi")", R"(Error { message: "say \"hi\"" })"},
           {R"(C:\dir)", R"(Error { message: "C:\\dir" })"},
           {std::string("a\tb\rc\nd\0e", 9), R"(Error { message: "a\tb\rc\nd\0e" })"},
           {"bell\x07 del\x7f", R"(Error { message: "bell\u{7} del\u{7f}" })"},
           {"ls\xe2\x80\xa8|zw\xe2\x80\x8b", R"(Error { message: "ls\u{2028}|zw\u{200b}" })"},
           {"caf\xc3\xa9 it's", R"(Error { message: "café it's" })"},
           {"bad\xff", R"(Error { message: "bad\xff" })"},
       }) {
    EXPECT_EQ(SubAgentState::error(c.message).to_text(), c.want);
  }
  EXPECT_EQ(SubAgentState::completed(false, "x\"y").to_text(), R"(Completed { success: false, output: "x\"y" })");
}

TEST(SubAgentActivityForms, TypeAndSortedData) {
  EXPECT_EQ(SubAgentActivity::idle().activity_type(), "idle");
  EXPECT_FALSE(SubAgentActivity::idle().data().has_value());
  auto calling = SubAgentActivity::calling_tool("read", Json{{"path", "/a"}});
  EXPECT_EQ(calling.activity_type(), "calling_tool");
  EXPECT_EQ(text_of(*calling.data()), R"({"args":{"path":"/a"},"tool_name":"read"})");
  EXPECT_EQ(text_of(*SubAgentActivity::requesting_llm(3).data()), R"({"message_count":3})");
  auto waiting = SubAgentActivity::waiting_for_control("Paused by orchestrator");
  EXPECT_EQ(waiting.activity_type(), "waiting_for_control");
  EXPECT_EQ(text_of(*waiting.data()), R"({"reason":"Paused by orchestrator"})");
}

TEST(ControlSignalJson, EveryVariant) {
  struct Case {
    ControlSignal signal;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {ControlSignal::pause(), R"({"type":"pause"})"},
           {ControlSignal::resume(), R"({"type":"resume"})"},
           {ControlSignal::cancel(), R"({"type":"cancel"})"},
           {ControlSignal::adjust_params(std::nullopt, std::nullopt), R"({"type":"adjust_params"})"},
           {ControlSignal::adjust_params(7, std::nullopt), R"({"max_steps":7,"type":"adjust_params"})"},
           {ControlSignal::adjust_params(std::nullopt, 500), R"({"timeout_ms":500,"type":"adjust_params"})"},
           {ControlSignal::inject_prompt("more"), R"({"prompt":"more","type":"inject_prompt"})"},
       }) {
    EXPECT_EQ(text_of(Json(c.signal)), c.want);
  }
}

TEST(OrchestratorEventJson, EveryKind) {
  using E = OrchestratorEvent;
  const std::string id = "subagent-1";
  auto config = SubAgentConfig::make("general", "p");
  const std::string config_text =
      R"({"agent_dirs":[],"agent_type":"general","description":"","max_steps":null,"metadata":null,)"
      R"("permissive":false,"permissive_deny":[],"prompt":"p","skill_dirs":[],"timeout_ms":null,"workspace":"."})";
  ExecutionPlan plan;
  plan.goal = "g";
  plan.estimated_steps = 2;
  TokenUsage usage;
  usage.prompt_tokens = 1;
  usage.completion_tokens = 2;
  usage.total_tokens = 3;
  struct Case {
    OrchestratorEvent event;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{E::SubAgentStarted{id, "general", "d", "parent", config}},
       R"({"agent_type":"general","config":)" + config_text +
           R"(,"description":"d","event_type":"sub_agent_started","id":"subagent-1","parent_id":"parent"})"},
      {{E::SubAgentStarted{id, "general", "d", std::nullopt, config}},
       R"({"agent_type":"general","config":)" + config_text +
           R"(,"description":"d","event_type":"sub_agent_started","id":"subagent-1"})"},
      {{E::SubAgentCompleted{id, false, "out", 12, std::nullopt}},
       R"({"duration_ms":12,"event_type":"sub_agent_completed","id":"subagent-1","output":"out","success":false})"},
      {{E::SubAgentCompleted{id, true, "out", 0, usage}},
       R"({"duration_ms":0,"event_type":"sub_agent_completed","id":"subagent-1","output":"out","success":true,)"
       R"("token_usage":{"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":2,"prompt_tokens":1,)"
       R"("total_tokens":3}})"},
      {{E::SubAgentStateChanged{id, SubAgentState::running(), SubAgentState::completed(true, "r")}},
       R"({"event_type":"sub_agent_state_changed","id":"subagent-1",)"
       R"("new_state":{"Completed":{"output":"r","success":true}},"old_state":"Running"})"},
      {{E::SubAgentProgress{id, 1, 5, "Step 1/5 completed"}},
       R"({"event_type":"sub_agent_progress","id":"subagent-1","message":"Step 1/5 completed","step":1,)"
       R"("total_steps":5})"},
      {{E::SubAgentInternalEvent{id, AgentEvent{TextDeltaEvent{"hi"}}}},
       R"({"event_type":"sub_agent_internal_event","id":"subagent-1","text":"hi","type":"text_delta"})"},
      {{E::SubAgentInternalEvent{id, AgentEvent{ToolOutputDeltaEvent{"call-9", "bash", "ok"}}}},
       R"({"delta":"ok","event_type":"sub_agent_internal_event","id":"call-9","name":"bash",)"
       R"("type":"tool_output_delta"})"},
      {{E::PlanningStarted{id, "goal"}}, R"({"event_type":"planning_started","goal":"goal","id":"subagent-1"})"},
      {{E::PlanningCompleted{id, plan}},
       R"({"event_type":"planning_completed","id":"subagent-1","plan":{"complexity":"Simple",)"
       R"("estimated_steps":2,"goal":"g","required_tools":[],"steps":[]}})"},
      {{E::ToolExecutionStarted{id, "tool-1", "read", Json{{"path", "/tmp/file.txt"}}}},
       R"({"args":{"path":"/tmp/file.txt"},"event_type":"tool_execution_started","id":"subagent-1",)"
       R"("tool_id":"tool-1","tool_name":"read"})"},
      {{E::ToolExecutionCompleted{id, "call-1", "bash", "ok", -1, 7}},
       R"({"duration_ms":7,"event_type":"tool_execution_completed","exit_code":-1,"id":"subagent-1",)"
       R"("result":"ok","tool_id":"call-1","tool_name":"bash"})"},
      {{E::ControlSignalReceived{id, ControlSignal::pause()}},
       R"({"event_type":"control_signal_received","id":"subagent-1","signal":{"type":"pause"}})"},
      {{E::ControlSignalApplied{id, ControlSignal::resume(), true, std::nullopt}},
       R"({"event_type":"control_signal_applied","id":"subagent-1","signal":{"type":"resume"},"success":true})"},
      {{E::ControlSignalApplied{id, ControlSignal::cancel(), false, "Cancelled by orchestrator"}},
       R"({"error":"Cancelled by orchestrator","event_type":"control_signal_applied","id":"subagent-1",)"
       R"("signal":{"type":"cancel"},"success":false})"},
      {{E::ExternalTaskPending{id, "task-1", SessionLane::Execute, "bash", Json{{"command", "ls"}}, 30000}},
       R"({"command_type":"bash","event_type":"external_task_pending","id":"subagent-1","lane":"Execute",)"
       R"("payload":{"command":"ls"},"task_id":"task-1","timeout_ms":30000})"},
      {{E::ExternalTaskCompleted{id, "task-1", true}},
       R"({"event_type":"external_task_completed","id":"subagent-1","success":true,"task_id":"task-1"})"},
  };
  std::set<std::string> kinds;
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(Json(c.event)), c.want) << c.event.event_type();
    kinds.insert(std::string(c.event.event_type()));
  }
  EXPECT_EQ(kinds.size(), std::variant_size_v<OrchestratorEvent::Payload>);
}

}  // namespace
}  // namespace uruz
