// What happens to sub-agents, as the orchestrator and each sub-agent's task report
// it. Each kind is a plain record of its fields, all carrying the sub-agent's id,
// and an event holds one of them. Plain values, copied into every receiver; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/event.hpp"
#include "json/json.hpp"
#include "lane/session_lane.hpp"
#include "llm/response.hpp"
#include "orchestrator/config.hpp"
#include "orchestrator/control.hpp"
#include "orchestrator/state.hpp"
#include "planning/plan.hpp"

namespace uruz {

struct OrchestratorEvent {
  struct SubAgentStarted {
    static constexpr std::string_view kType = "sub_agent_started";
    std::string id;
    std::string agent_type;
    std::string description;
    std::optional<std::string> parent_id;
    SubAgentConfig config;
  };
  struct SubAgentCompleted {
    static constexpr std::string_view kType = "sub_agent_completed";
    std::string id;
    bool success = false;
    std::string output;
    uint64_t duration_ms = 0;
    std::optional<TokenUsage> token_usage;
  };
  struct SubAgentStateChanged {
    static constexpr std::string_view kType = "sub_agent_state_changed";
    std::string id;
    SubAgentState old_state;
    SubAgentState new_state;
  };
  struct SubAgentProgress {
    static constexpr std::string_view kType = "sub_agent_progress";
    std::string id;
    uint64_t step = 0;
    uint64_t total_steps = 0;
    std::string message;
  };
  // An event of the sub-agent's session, passed on as it came.
  struct SubAgentInternalEvent {
    static constexpr std::string_view kType = "sub_agent_internal_event";
    std::string id;
    AgentEvent event;
  };
  struct PlanningStarted {
    static constexpr std::string_view kType = "planning_started";
    std::string id;
    std::string goal;
  };
  struct PlanningCompleted {
    static constexpr std::string_view kType = "planning_completed";
    std::string id;
    ExecutionPlan plan;
  };
  struct ToolExecutionStarted {
    static constexpr std::string_view kType = "tool_execution_started";
    std::string id;
    std::string tool_id;
    std::string tool_name;
    Json args;
  };
  struct ToolExecutionCompleted {
    static constexpr std::string_view kType = "tool_execution_completed";
    std::string id;
    std::string tool_id;
    std::string tool_name;
    std::string result;
    int32_t exit_code = 0;
    uint64_t duration_ms = 0;
  };
  struct ControlSignalReceived {
    static constexpr std::string_view kType = "control_signal_received";
    std::string id;
    ControlSignal signal;
  };
  struct ControlSignalApplied {
    static constexpr std::string_view kType = "control_signal_applied";
    std::string id;
    ControlSignal signal;
    bool success = false;
    std::optional<std::string> error;
  };
  struct ExternalTaskPending {
    static constexpr std::string_view kType = "external_task_pending";
    std::string id;
    std::string task_id;
    SessionLane lane = SessionLane::Control;
    std::string command_type;
    Json payload;
    uint64_t timeout_ms = 0;
  };
  struct ExternalTaskCompleted {
    static constexpr std::string_view kType = "external_task_completed";
    std::string id;
    std::string task_id;
    bool success = false;
  };

  using Payload =
      std::variant<SubAgentStarted, SubAgentCompleted, SubAgentStateChanged, SubAgentProgress, SubAgentInternalEvent,
                   PlanningStarted, PlanningCompleted, ToolExecutionStarted, ToolExecutionCompleted,
                   ControlSignalReceived, ControlSignalApplied, ExternalTaskPending, ExternalTaskCompleted>;
  Payload payload;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(payload);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&payload);
  }
  // The snake-case name written under "event_type".
  std::string_view event_type() const;
  // The sub-agent the event is about.
  const std::string& id() const;
};

// {"event_type": ..., "id": ..., and the fields}, keys sorted; unset optional
// fields are left out. An internal event holds the wrapped event's own keys beside
// "event_type" and "id", and where the wrapped event has an "id" of its own, that
// one stands.
void to_json(Json& out, const OrchestratorEvent& event);

}  // namespace uruz
