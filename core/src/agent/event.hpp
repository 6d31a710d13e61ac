// One item of a run's event stream: the start and end of the run and of each turn,
// streamed model text, tool calls and results, guard-rail decisions, planning,
// compaction, memory, sub-agents and queue incidents. Each kind is a plain record
// of its fields, and an event holds one of them. Its JSON form is an object with
// "type" (the record's `kType`) and the record's fields, keys sorted.
// Events are plain values, copied into every broadcast receiver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "lane/session_lane.hpp"
#include "llm/response.hpp"
#include "planning/plan.hpp"

namespace uruz {

struct AgentStartEvent {
  static constexpr std::string_view kType = "agent_start";
  std::string prompt;
};

struct TurnStartEvent {
  static constexpr std::string_view kType = "turn_start";
  uint64_t turn = 0;
};

// A fragment of the model's answer.
struct TextDeltaEvent {
  static constexpr std::string_view kType = "text_delta";
  std::string text;
};

struct ToolStartEvent {
  static constexpr std::string_view kType = "tool_start";
  std::string id;
  std::string name;
};

// A fragment of a tool call's arguments as the model streams them.
struct ToolInputDeltaEvent {
  static constexpr std::string_view kType = "tool_input_delta";
  std::string delta;
};

struct ToolEndEvent {
  static constexpr std::string_view kType = "tool_end";
  std::string id;
  std::string name;
  std::string output;
  int32_t exit_code = 0;
  std::optional<Json> metadata;  // the key is left out when absent
};

// A chunk of a running tool's output.
struct ToolOutputDeltaEvent {
  static constexpr std::string_view kType = "tool_output_delta";
  std::string id;
  std::string name;
  std::string delta;
};

struct TurnEndEvent {
  static constexpr std::string_view kType = "turn_end";
  uint64_t turn = 0;
  TokenUsage usage;
};

struct AgentEndEvent {
  static constexpr std::string_view kType = "agent_end";
  std::string text;                     // the final answer
  TokenUsage usage;                     // accumulated over the run
  std::optional<LlmResponseMeta> meta;  // the key is left out when absent
};

struct ErrorEvent {
  static constexpr std::string_view kType = "error";
  std::string message;
};

struct ConfirmationRequiredEvent {
  static constexpr std::string_view kType = "confirmation_required";
  std::string tool_id;
  std::string tool_name;
  Json args;
  uint64_t timeout_ms = 0;
};

struct ConfirmationReceivedEvent {
  static constexpr std::string_view kType = "confirmation_received";
  std::string tool_id;
  bool approved = false;
  std::optional<std::string> reason;
};

struct ConfirmationTimeoutEvent {
  static constexpr std::string_view kType = "confirmation_timeout";
  std::string tool_id;
  std::string action_taken;
};

struct ExternalTaskPendingEvent {
  static constexpr std::string_view kType = "external_task_pending";
  std::string task_id;
  std::string session_id;
  SessionLane lane = SessionLane::Control;
  std::string command_type;
  Json payload;
  uint64_t timeout_ms = 0;
};

struct ExternalTaskCompletedEvent {
  static constexpr std::string_view kType = "external_task_completed";
  std::string task_id;
  std::string session_id;
  bool success = false;
};

struct PermissionDeniedEvent {
  static constexpr std::string_view kType = "permission_denied";
  std::string tool_id;
  std::string tool_name;
  Json args;
  std::string reason;
};

struct ContextResolvingEvent {
  static constexpr std::string_view kType = "context_resolving";
  std::vector<std::string> providers;
};

struct ContextResolvedEvent {
  static constexpr std::string_view kType = "context_resolved";
  uint64_t total_items = 0;
  uint64_t total_tokens = 0;
};

// `lane` here is free text.
struct CommandDeadLetteredEvent {
  static constexpr std::string_view kType = "command_dead_lettered";
  std::string command_id;
  std::string command_type;
  std::string lane;
  std::string error;
  uint32_t attempts = 0;
};

struct CommandRetryEvent {
  static constexpr std::string_view kType = "command_retry";
  std::string command_id;
  std::string command_type;
  std::string lane;
  uint32_t attempt = 0;
  uint64_t delay_ms = 0;
};

struct QueueAlertEvent {
  static constexpr std::string_view kType = "queue_alert";
  std::string level;
  std::string alert_type;
  std::string message;
};

struct TaskUpdatedEvent {
  static constexpr std::string_view kType = "task_updated";
  std::string session_id;
  std::vector<Task> tasks;
};

struct MemoryStoredEvent {
  static constexpr std::string_view kType = "memory_stored";
  std::string memory_id;
  std::string memory_type;
  float importance = 0.0f;
  std::vector<std::string> tags;
};

struct MemoryRecalledEvent {
  static constexpr std::string_view kType = "memory_recalled";
  std::string memory_id;
  std::string content;
  float relevance = 0.0f;
};

struct MemoriesSearchedEvent {
  static constexpr std::string_view kType = "memories_searched";
  std::optional<std::string> query;
  std::vector<std::string> tags;
  uint64_t result_count = 0;
};

struct MemoryClearedEvent {
  static constexpr std::string_view kType = "memory_cleared";
  std::string tier;
  uint64_t count = 0;
};

struct SubagentStartEvent {
  static constexpr std::string_view kType = "subagent_start";
  std::string task_id;
  std::string session_id;
  std::string parent_session_id;
  std::string agent;
  std::string description;
};

struct SubagentProgressEvent {
  static constexpr std::string_view kType = "subagent_progress";
  std::string task_id;
  std::string session_id;
  std::string status;
  Json metadata;
};

struct SubagentEndEvent {
  static constexpr std::string_view kType = "subagent_end";
  std::string task_id;
  std::string session_id;
  std::string agent;
  std::string output;
  bool success = false;
};

struct PlanningStartEvent {
  static constexpr std::string_view kType = "planning_start";
  std::string prompt;
};

struct PlanningEndEvent {
  static constexpr std::string_view kType = "planning_end";
  ExecutionPlan plan;
  uint64_t estimated_steps = 0;
};

struct StepStartEvent {
  static constexpr std::string_view kType = "step_start";
  std::string step_id;
  std::string description;
  uint64_t step_number = 0;
  uint64_t total_steps = 0;
};

struct StepEndEvent {
  static constexpr std::string_view kType = "step_end";
  std::string step_id;
  TaskStatus status = TaskStatus::Pending;
  uint64_t step_number = 0;
  uint64_t total_steps = 0;
};

struct GoalExtractedEvent {
  static constexpr std::string_view kType = "goal_extracted";
  AgentGoal goal;
};

struct GoalProgressEvent {
  static constexpr std::string_view kType = "goal_progress";
  std::string goal;
  float progress = 0.0f;
  uint64_t completed_steps = 0;
  uint64_t total_steps = 0;
};

struct GoalAchievedEvent {
  static constexpr std::string_view kType = "goal_achieved";
  std::string goal;
  uint64_t total_steps = 0;
  int64_t duration_ms = 0;
};

struct ContextCompactedEvent {
  static constexpr std::string_view kType = "context_compacted";
  std::string session_id;
  uint64_t before_messages = 0;
  uint64_t after_messages = 0;
  float percent_before = 0.0f;
};

struct PersistenceFailedEvent {
  static constexpr std::string_view kType = "persistence_failed";
  std::string session_id;
  std::string operation;
  std::string error;
};

// The answer to a side question asked while a run goes on.
struct BtwAnswerEvent {
  static constexpr std::string_view kType = "btw_answer";
  std::string question;
  std::string answer;
  TokenUsage usage;
};

// One event. Floats are written as JSON numbers, or null when not finite.
//
// Inside a coroutine, build the event as a named local before awaiting a send of
// it: g++ 12 destroys the payload temporary of `co_await send(AgentEvent{X{...}})`
// twice (see the note on temporaries in runtime/runtime.hpp).
struct AgentEvent {
  using Payload =
      std::variant<AgentStartEvent, TurnStartEvent, TextDeltaEvent, ToolStartEvent, ToolInputDeltaEvent, ToolEndEvent,
                   ToolOutputDeltaEvent, TurnEndEvent, AgentEndEvent, ErrorEvent, ConfirmationRequiredEvent,
                   ConfirmationReceivedEvent, ConfirmationTimeoutEvent, ExternalTaskPendingEvent,
                   ExternalTaskCompletedEvent, PermissionDeniedEvent, ContextResolvingEvent, ContextResolvedEvent,
                   CommandDeadLetteredEvent, CommandRetryEvent, QueueAlertEvent, TaskUpdatedEvent, MemoryStoredEvent,
                   MemoryRecalledEvent, MemoriesSearchedEvent, MemoryClearedEvent, SubagentStartEvent,
                   SubagentProgressEvent, SubagentEndEvent, PlanningStartEvent, PlanningEndEvent, StepStartEvent,
                   StepEndEvent, GoalExtractedEvent, GoalProgressEvent, GoalAchievedEvent, ContextCompactedEvent,
                   PersistenceFailedEvent, BtwAnswerEvent>;
  Payload payload;

  // The snake-case name written under "type".
  std::string_view type() const;
};

// {"type": ..., and the payload's fields}, keys sorted.
void to_json(Json& out, const AgentEvent& event);

}  // namespace uruz
