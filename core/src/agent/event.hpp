// One item of a run's event stream: the start and end of the run and of each turn,
// streamed model text, tool calls and results, guard-rail decisions, planning,
// compaction, memory, sub-agents and queue incidents. An event is a kind and its
// fields; its JSON form is an object with "type" and the fields (keys sorted).
// Events are plain values, copied into every broadcast receiver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace uruz {

struct TokenUsage;
struct LlmResponseMeta;
struct ExecutionPlan;
struct Task;
struct AgentGoal;
enum class TaskStatus;

class AgentEvent {
 public:
  enum class Kind {
    AgentStart, TurnStart, TextDelta, ToolStart, ToolInputDelta, ToolEnd, ToolOutputDelta, TurnEnd,
    AgentEnd, Error, ConfirmationRequired, ConfirmationReceived, ConfirmationTimeout,
    ExternalTaskPending, ExternalTaskCompleted, PermissionDenied, ContextResolving, ContextResolved,
    CommandDeadLettered, CommandRetry, QueueAlert, TaskUpdated, MemoryStored, MemoryRecalled,
    MemoriesSearched, MemoryCleared, SubagentStart, SubagentProgress, SubagentEnd, PlanningStart,
    PlanningEnd, StepStart, StepEnd, GoalExtracted, GoalProgress, GoalAchieved, ContextCompacted,
    PersistenceFailed, BtwAnswer
  };

  static AgentEvent agent_start(std::string prompt);
  static AgentEvent turn_start(uint64_t turn);
  static AgentEvent text_delta(std::string text);
  static AgentEvent tool_start(std::string id, std::string name);
  static AgentEvent tool_input_delta(std::string delta);
  static AgentEvent tool_end(std::string id, std::string name, std::string output, int32_t exit_code,
                             std::optional<Json> metadata);
  static AgentEvent tool_output_delta(std::string id, std::string name, std::string delta);
  static AgentEvent turn_end(uint64_t turn, const TokenUsage& usage);
  static AgentEvent agent_end(std::string text, const TokenUsage& usage, const std::optional<LlmResponseMeta>& meta);
  static AgentEvent error(std::string message);
  static AgentEvent confirmation_required(std::string tool_id, std::string tool_name, Json args, uint64_t timeout_ms);
  static AgentEvent confirmation_received(std::string tool_id, bool approved, std::optional<std::string> reason);
  static AgentEvent confirmation_timeout(std::string tool_id, std::string action_taken);
  // `lane` is the lane's name: "Control", "Query", "Execute" or "Generate".
  static AgentEvent external_task_pending(std::string task_id, std::string session_id, std::string lane,
                                          std::string command_type, Json payload, uint64_t timeout_ms);
  static AgentEvent external_task_completed(std::string task_id, std::string session_id, bool success);
  static AgentEvent permission_denied(std::string tool_id, std::string tool_name, Json args, std::string reason);
  static AgentEvent context_resolving(std::vector<std::string> providers);
  static AgentEvent context_resolved(uint64_t total_items, uint64_t total_tokens);
  static AgentEvent command_dead_lettered(std::string command_id, std::string command_type, std::string lane,
                                          std::string error, uint32_t attempts);
  static AgentEvent command_retry(std::string command_id, std::string command_type, std::string lane,
                                  uint32_t attempt, uint64_t delay_ms);
  static AgentEvent queue_alert(std::string level, std::string alert_type, std::string message);
  static AgentEvent task_updated(std::string session_id, const std::vector<Task>& tasks);
  static AgentEvent memory_stored(std::string memory_id, std::string memory_type, float importance,
                                  std::vector<std::string> tags);
  static AgentEvent memory_recalled(std::string memory_id, std::string content, float relevance);
  static AgentEvent memories_searched(std::optional<std::string> query, std::vector<std::string> tags,
                                      uint64_t result_count);
  static AgentEvent memory_cleared(std::string tier, uint64_t count);
  static AgentEvent subagent_start(std::string task_id, std::string session_id, std::string parent_session_id,
                                   std::string agent);
  static AgentEvent subagent_progress(std::string task_id, std::string session_id, std::string status, Json metadata);
  static AgentEvent subagent_end(std::string task_id, std::string session_id, std::string agent, std::string output,
                                 bool success);
  static AgentEvent planning_start(std::string prompt);
  static AgentEvent planning_end(const ExecutionPlan& plan, uint64_t estimated_steps);
  static AgentEvent step_start(std::string step_id, std::string description, uint64_t step_number,
                               uint64_t total_steps);
  static AgentEvent step_end(std::string step_id, TaskStatus status, uint64_t step_number, uint64_t total_steps);
  static AgentEvent goal_extracted(const AgentGoal& goal);
  static AgentEvent goal_progress(std::string goal, float progress, uint64_t completed_steps, uint64_t total_steps);
  static AgentEvent goal_achieved(std::string goal, uint64_t total_steps, int64_t duration_ms);
  static AgentEvent context_compacted(std::string session_id, uint64_t before_messages, uint64_t after_messages,
                                      float percent_before);
  static AgentEvent persistence_failed(std::string session_id, std::string operation, std::string error);
  static AgentEvent btw_answer(std::string question, std::string answer, const TokenUsage& usage);

  Kind kind() const { return kind_; }
  // The snake-case name written under "type".
  std::string_view type() const;
  // The fields without "type".
  const Json& fields() const { return fields_; }
  // A text field, or empty.
  std::string text_field(std::string_view key) const;
  // The whole JSON object, "type" included.
  Json to_json() const;

 private:
  AgentEvent(Kind kind, Json fields) : kind_(kind), fields_(std::move(fields)) {}
  Kind kind_;
  Json fields_;
};

// The snake-case type name of a kind.
std::string_view agent_event_type_name(AgentEvent::Kind kind);

}  // namespace uruz
