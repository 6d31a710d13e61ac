#include "agent/event.hpp"

#include <array>

#include "llm/response.hpp"
#include "planning/plan.hpp"

namespace uruz {

namespace {

constexpr std::array<std::string_view, 39> kTypeNames{
    "agent_start", "turn_start", "text_delta", "tool_start", "tool_input_delta", "tool_end", "tool_output_delta",
    "turn_end", "agent_end", "error", "confirmation_required", "confirmation_received", "confirmation_timeout",
    "external_task_pending", "external_task_completed", "permission_denied", "context_resolving",
    "context_resolved", "command_dead_lettered", "command_retry", "queue_alert", "task_updated", "memory_stored",
    "memory_recalled", "memories_searched", "memory_cleared", "subagent_start", "subagent_progress",
    "subagent_end", "planning_start", "planning_end", "step_start", "step_end", "goal_extracted",
    "goal_progress", "goal_achieved", "context_compacted", "persistence_failed", "btw_answer"};

Json usage_json(const TokenUsage& usage) {
  Json out;
  to_json(out, usage);
  return out;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

std::string_view agent_event_type_name(AgentEvent::Kind kind) { return kTypeNames[static_cast<size_t>(kind)]; }

std::string_view AgentEvent::type() const { return agent_event_type_name(kind_); }

std::string AgentEvent::text_field(std::string_view key) const {
  auto it = fields_.find(key);
  if (it == fields_.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Json AgentEvent::to_json() const {
  Json out = fields_;
  out["type"] = type();
  return out;
}

AgentEvent AgentEvent::agent_start(std::string prompt) {
  return {Kind::AgentStart, {{"prompt", std::move(prompt)}}};
}
AgentEvent AgentEvent::turn_start(uint64_t turn) { return {Kind::TurnStart, {{"turn", turn}}}; }
AgentEvent AgentEvent::text_delta(std::string text) { return {Kind::TextDelta, {{"text", std::move(text)}}}; }
AgentEvent AgentEvent::tool_start(std::string id, std::string name) {
  return {Kind::ToolStart, {{"id", std::move(id)}, {"name", std::move(name)}}};
}
AgentEvent AgentEvent::tool_input_delta(std::string delta) {
  return {Kind::ToolInputDelta, {{"delta", std::move(delta)}}};
}
AgentEvent AgentEvent::tool_end(std::string id, std::string name, std::string output, int32_t exit_code,
                                std::optional<Json> metadata) {
  Json f = {{"id", std::move(id)}, {"name", std::move(name)}, {"output", std::move(output)}, {"exit_code", exit_code}};
  if (metadata) f["metadata"] = std::move(*metadata);
  return {Kind::ToolEnd, std::move(f)};
}
AgentEvent AgentEvent::tool_output_delta(std::string id, std::string name, std::string delta) {
  return {Kind::ToolOutputDelta, {{"id", std::move(id)}, {"name", std::move(name)}, {"delta", std::move(delta)}}};
}
AgentEvent AgentEvent::turn_end(uint64_t turn, const TokenUsage& usage) {
  return {Kind::TurnEnd, {{"turn", turn}, {"usage", usage_json(usage)}}};
}
AgentEvent AgentEvent::agent_end(std::string text, const TokenUsage& usage,
                                 const std::optional<LlmResponseMeta>& meta) {
  Json f = {{"text", std::move(text)}, {"usage", usage_json(usage)}};
  if (meta) {
    Json m;
    uruz::to_json(m, *meta);
    f["meta"] = std::move(m);
  }
  return {Kind::AgentEnd, std::move(f)};
}
AgentEvent AgentEvent::error(std::string message) { return {Kind::Error, {{"message", std::move(message)}}}; }
AgentEvent AgentEvent::confirmation_required(std::string tool_id, std::string tool_name, Json args,
                                             uint64_t timeout_ms) {
  return {Kind::ConfirmationRequired,
          {{"tool_id", std::move(tool_id)}, {"tool_name", std::move(tool_name)}, {"args", std::move(args)},
           {"timeout_ms", timeout_ms}}};
}
AgentEvent AgentEvent::confirmation_received(std::string tool_id, bool approved, std::optional<std::string> reason) {
  return {Kind::ConfirmationReceived,
          {{"tool_id", std::move(tool_id)}, {"approved", approved}, {"reason", optional_text(reason)}}};
}
AgentEvent AgentEvent::confirmation_timeout(std::string tool_id, std::string action_taken) {
  return {Kind::ConfirmationTimeout, {{"tool_id", std::move(tool_id)}, {"action_taken", std::move(action_taken)}}};
}
AgentEvent AgentEvent::external_task_pending(std::string task_id, std::string session_id, std::string lane,
                                             std::string command_type, Json payload, uint64_t timeout_ms) {
  return {Kind::ExternalTaskPending,
          {{"task_id", std::move(task_id)}, {"session_id", std::move(session_id)}, {"lane", std::move(lane)},
           {"command_type", std::move(command_type)}, {"payload", std::move(payload)}, {"timeout_ms", timeout_ms}}};
}
AgentEvent AgentEvent::external_task_completed(std::string task_id, std::string session_id, bool success) {
  return {Kind::ExternalTaskCompleted,
          {{"task_id", std::move(task_id)}, {"session_id", std::move(session_id)}, {"success", success}}};
}
AgentEvent AgentEvent::permission_denied(std::string tool_id, std::string tool_name, Json args, std::string reason) {
  return {Kind::PermissionDenied,
          {{"tool_id", std::move(tool_id)}, {"tool_name", std::move(tool_name)}, {"args", std::move(args)},
           {"reason", std::move(reason)}}};
}
AgentEvent AgentEvent::context_resolving(std::vector<std::string> providers) {
  return {Kind::ContextResolving, {{"providers", std::move(providers)}}};
}
AgentEvent AgentEvent::context_resolved(uint64_t total_items, uint64_t total_tokens) {
  return {Kind::ContextResolved, {{"total_items", total_items}, {"total_tokens", total_tokens}}};
}
AgentEvent AgentEvent::command_dead_lettered(std::string command_id, std::string command_type, std::string lane,
                                             std::string error, uint32_t attempts) {
  return {Kind::CommandDeadLettered,
          {{"command_id", std::move(command_id)}, {"command_type", std::move(command_type)},
           {"lane", std::move(lane)}, {"error", std::move(error)}, {"attempts", attempts}}};
}
AgentEvent AgentEvent::command_retry(std::string command_id, std::string command_type, std::string lane,
                                     uint32_t attempt, uint64_t delay_ms) {
  return {Kind::CommandRetry,
          {{"command_id", std::move(command_id)}, {"command_type", std::move(command_type)},
           {"lane", std::move(lane)}, {"attempt", attempt}, {"delay_ms", delay_ms}}};
}
AgentEvent AgentEvent::queue_alert(std::string level, std::string alert_type, std::string message) {
  return {Kind::QueueAlert,
          {{"level", std::move(level)}, {"alert_type", std::move(alert_type)}, {"message", std::move(message)}}};
}
AgentEvent AgentEvent::task_updated(std::string session_id, const std::vector<Task>& tasks) {
  Json list = Json::array();
  for (const auto& task : tasks) list.push_back(to_sorted(task_to_json(task)));
  return {Kind::TaskUpdated, {{"session_id", std::move(session_id)}, {"tasks", std::move(list)}}};
}
AgentEvent AgentEvent::memory_stored(std::string memory_id, std::string memory_type, float importance,
                                     std::vector<std::string> tags) {
  return {Kind::MemoryStored,
          {{"memory_id", std::move(memory_id)}, {"memory_type", std::move(memory_type)},
           {"importance", f32_json(importance)}, {"tags", std::move(tags)}}};
}
AgentEvent AgentEvent::memory_recalled(std::string memory_id, std::string content, float relevance) {
  return {Kind::MemoryRecalled,
          {{"memory_id", std::move(memory_id)}, {"content", std::move(content)}, {"relevance", f32_json(relevance)}}};
}
AgentEvent AgentEvent::memories_searched(std::optional<std::string> query, std::vector<std::string> tags,
                                         uint64_t result_count) {
  return {Kind::MemoriesSearched,
          {{"query", optional_text(query)}, {"tags", std::move(tags)}, {"result_count", result_count}}};
}
AgentEvent AgentEvent::memory_cleared(std::string tier, uint64_t count) {
  return {Kind::MemoryCleared, {{"tier", std::move(tier)}, {"count", count}}};
}
AgentEvent AgentEvent::subagent_start(std::string task_id, std::string session_id, std::string parent_session_id,
                                      std::string agent) {
  return {Kind::SubagentStart,
          {{"task_id", std::move(task_id)}, {"session_id", std::move(session_id)},
           {"parent_session_id", std::move(parent_session_id)}, {"agent", std::move(agent)}}};
}
AgentEvent AgentEvent::subagent_progress(std::string task_id, std::string session_id, std::string status,
                                         Json metadata) {
  return {Kind::SubagentProgress,
          {{"task_id", std::move(task_id)}, {"session_id", std::move(session_id)}, {"status", std::move(status)},
           {"metadata", std::move(metadata)}}};
}
AgentEvent AgentEvent::subagent_end(std::string task_id, std::string session_id, std::string agent,
                                    std::string output, bool success) {
  return {Kind::SubagentEnd,
          {{"task_id", std::move(task_id)}, {"session_id", std::move(session_id)}, {"agent", std::move(agent)},
           {"output", std::move(output)}, {"success", success}}};
}
AgentEvent AgentEvent::planning_start(std::string prompt) {
  return {Kind::PlanningStart, {{"prompt", std::move(prompt)}}};
}
AgentEvent AgentEvent::planning_end(const ExecutionPlan& plan, uint64_t estimated_steps) {
  return {Kind::PlanningEnd, {{"plan", to_sorted(plan_to_json(plan))}, {"estimated_steps", estimated_steps}}};
}
AgentEvent AgentEvent::step_start(std::string step_id, std::string description, uint64_t step_number,
                                  uint64_t total_steps) {
  return {Kind::StepStart,
          {{"step_id", std::move(step_id)}, {"description", std::move(description)}, {"step_number", step_number},
           {"total_steps", total_steps}}};
}
AgentEvent AgentEvent::step_end(std::string step_id, TaskStatus status, uint64_t step_number, uint64_t total_steps) {
  return {Kind::StepEnd,
          {{"step_id", std::move(step_id)}, {"status", task_status_text(status)}, {"step_number", step_number},
           {"total_steps", total_steps}}};
}
AgentEvent AgentEvent::goal_extracted(const AgentGoal& goal) {
  return {Kind::GoalExtracted, {{"goal", to_sorted(goal_to_json(goal))}}};
}
AgentEvent AgentEvent::goal_progress(std::string goal, float progress, uint64_t completed_steps,
                                     uint64_t total_steps) {
  return {Kind::GoalProgress,
          {{"goal", std::move(goal)}, {"progress", f32_json(progress)}, {"completed_steps", completed_steps},
           {"total_steps", total_steps}}};
}
AgentEvent AgentEvent::goal_achieved(std::string goal, uint64_t total_steps, int64_t duration_ms) {
  return {Kind::GoalAchieved, {{"goal", std::move(goal)}, {"total_steps", total_steps}, {"duration_ms", duration_ms}}};
}
AgentEvent AgentEvent::context_compacted(std::string session_id, uint64_t before_messages, uint64_t after_messages,
                                         float percent_before) {
  return {Kind::ContextCompacted,
          {{"session_id", std::move(session_id)}, {"before_messages", before_messages},
           {"after_messages", after_messages}, {"percent_before", f32_json(percent_before)}}};
}
AgentEvent AgentEvent::persistence_failed(std::string session_id, std::string operation, std::string error) {
  return {Kind::PersistenceFailed,
          {{"session_id", std::move(session_id)}, {"operation", std::move(operation)}, {"error", std::move(error)}}};
}
AgentEvent AgentEvent::btw_answer(std::string question, std::string answer, const TokenUsage& usage) {
  return {Kind::BtwAnswer,
          {{"question", std::move(question)}, {"answer", std::move(answer)}, {"usage", usage_json(usage)}}};
}

}  // namespace uruz
