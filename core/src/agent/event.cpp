/*
 * Turns an event into its JSON form and names its kind. Both entry points visit the variant: one
 * reads the held record's kType, the other picks the fields overload for that record and then adds
 * "type" to the object it returns. Nothing here keeps state. A record added to the payload needs a
 * fields overload here, or the visit does not compile.
 */
#include "agent/event.hpp"

namespace uruz {

namespace {

Json usage_json(const TokenUsage& usage) {
  Json out;
  to_json(out, usage);
  return out;
}

// An absent text is written as null and its key stays, unlike the metadata of a tool's end and the
// meta of a run's end, whose keys are dropped.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The fields of each kind, without "type".

Json fields(const AgentStartEvent& e) { return {{"prompt", e.prompt}}; }
Json fields(const TurnStartEvent& e) { return {{"turn", e.turn}}; }
Json fields(const TextDeltaEvent& e) { return {{"text", e.text}}; }
Json fields(const ToolStartEvent& e) { return {{"id", e.id}, {"name", e.name}}; }
Json fields(const ToolInputDeltaEvent& e) { return {{"delta", e.delta}}; }

Json fields(const ToolEndEvent& e) {
  Json out = {{"id", e.id}, {"name", e.name}, {"output", e.output}, {"exit_code", e.exit_code}};
  // Added after the braces because a braced list cannot leave a key out. Metadata that is present
  // but null is still written.
  if (e.metadata) out["metadata"] = *e.metadata;
  return out;
}

Json fields(const ToolOutputDeltaEvent& e) { return {{"id", e.id}, {"name", e.name}, {"delta", e.delta}}; }
Json fields(const TurnEndEvent& e) { return {{"turn", e.turn}, {"usage", usage_json(e.usage)}}; }

Json fields(const AgentEndEvent& e) {
  Json out = {{"text", e.text}, {"usage", usage_json(e.usage)}};
  if (e.meta) {
    Json meta;
    to_json(meta, *e.meta);
    out["meta"] = std::move(meta);
  }
  return out;
}

Json fields(const ErrorEvent& e) { return {{"message", e.message}}; }

Json fields(const ConfirmationRequiredEvent& e) {
  return {{"tool_id", e.tool_id}, {"tool_name", e.tool_name}, {"args", e.args}, {"timeout_ms", e.timeout_ms}};
}

Json fields(const ConfirmationReceivedEvent& e) {
  return {{"tool_id", e.tool_id}, {"approved", e.approved}, {"reason", optional_text(e.reason)}};
}

Json fields(const ConfirmationTimeoutEvent& e) { return {{"tool_id", e.tool_id}, {"action_taken", e.action_taken}}; }

Json fields(const ExternalTaskPendingEvent& e) {
  // The lane is an enum here and is written by name; the dead-letter and retry records already
  // hold theirs as text.
  return {{"task_id", e.task_id},           {"session_id", e.session_id}, {"lane", session_lane_name(e.lane)},
          {"command_type", e.command_type}, {"payload", e.payload},       {"timeout_ms", e.timeout_ms}};
}

Json fields(const ExternalTaskCompletedEvent& e) {
  return {{"task_id", e.task_id}, {"session_id", e.session_id}, {"success", e.success}};
}

Json fields(const PermissionDeniedEvent& e) {
  return {{"tool_id", e.tool_id}, {"tool_name", e.tool_name}, {"args", e.args}, {"reason", e.reason}};
}

Json fields(const ContextResolvingEvent& e) { return {{"providers", e.providers}}; }

Json fields(const ContextResolvedEvent& e) {
  return {{"total_items", e.total_items}, {"total_tokens", e.total_tokens}};
}

Json fields(const CommandDeadLetteredEvent& e) {
  return {{"command_id", e.command_id},
          {"command_type", e.command_type},
          {"lane", e.lane},
          {"error", e.error},
          {"attempts", e.attempts}};
}

Json fields(const CommandRetryEvent& e) {
  return {{"command_id", e.command_id},
          {"command_type", e.command_type},
          {"lane", e.lane},
          {"attempt", e.attempt},
          {"delay_ms", e.delay_ms}};
}

Json fields(const QueueAlertEvent& e) {
  return {{"level", e.level}, {"alert_type", e.alert_type}, {"message", e.message}};
}

Json fields(const TaskUpdatedEvent& e) {
  // Starts as an array, not as a default value, so that an empty task list is written as [] and
  // not as null.
  Json tasks = Json::array();
  for (const auto& task : e.tasks) tasks.push_back(to_sorted(task_to_json(task)));
  return {{"session_id", e.session_id}, {"tasks", std::move(tasks)}};
}

Json fields(const MemoryStoredEvent& e) {
  // The header promises null for a float that is not finite; each float field goes through
  // f32_json for that.
  return {{"memory_id", e.memory_id},
          {"memory_type", e.memory_type},
          {"importance", f32_json(e.importance)},
          {"tags", e.tags}};
}

Json fields(const MemoryRecalledEvent& e) {
  return {{"memory_id", e.memory_id}, {"content", e.content}, {"relevance", f32_json(e.relevance)}};
}

Json fields(const MemoriesSearchedEvent& e) {
  return {{"query", optional_text(e.query)}, {"tags", e.tags}, {"result_count", e.result_count}};
}

Json fields(const MemoryClearedEvent& e) { return {{"tier", e.tier}, {"count", e.count}}; }

Json fields(const SubagentStartEvent& e) {
  return {{"task_id", e.task_id},
          {"session_id", e.session_id},
          {"parent_session_id", e.parent_session_id},
          {"agent", e.agent},
          {"description", e.description}};
}

Json fields(const SubagentProgressEvent& e) {
  return {{"task_id", e.task_id}, {"session_id", e.session_id}, {"status", e.status}, {"metadata", e.metadata}};
}

Json fields(const SubagentEndEvent& e) {
  // The parent session is named only by the start record; a reader links this end to it through
  // task_id.
  return {{"task_id", e.task_id},
          {"session_id", e.session_id},
          {"agent", e.agent},
          {"output", e.output},
          {"success", e.success}};
}

Json fields(const PlanningStartEvent& e) { return {{"prompt", e.prompt}}; }

Json fields(const PlanningEndEvent& e) {
  return {{"plan", to_sorted(plan_to_json(e.plan))}, {"estimated_steps", e.estimated_steps}};
}

Json fields(const StepStartEvent& e) {
  return {{"step_id", e.step_id},
          {"description", e.description},
          {"step_number", e.step_number},
          {"total_steps", e.total_steps}};
}

Json fields(const StepEndEvent& e) {
  // The status enum is written as text. The description is only in the start record, found again
  // by step_id.
  return {{"step_id", e.step_id},
          {"status", task_status_text(e.status)},
          {"step_number", e.step_number},
          {"total_steps", e.total_steps}};
}

// Here the goal is a whole object; the progress and achieved records put plain text under the same
// key, so a reader must look at the type first.
Json fields(const GoalExtractedEvent& e) { return {{"goal", to_sorted(goal_to_json(e.goal))}}; }

Json fields(const GoalProgressEvent& e) {
  return {{"goal", e.goal},
          {"progress", f32_json(e.progress)},
          {"completed_steps", e.completed_steps},
          {"total_steps", e.total_steps}};
}

Json fields(const GoalAchievedEvent& e) {
  return {{"goal", e.goal}, {"total_steps", e.total_steps}, {"duration_ms", e.duration_ms}};
}

Json fields(const ContextCompactedEvent& e) {
  return {{"session_id", e.session_id},
          {"before_messages", e.before_messages},
          {"after_messages", e.after_messages},
          {"percent_before", f32_json(e.percent_before)}};
}

Json fields(const PersistenceFailedEvent& e) {
  return {{"session_id", e.session_id}, {"operation", e.operation}, {"error", e.error}};
}

Json fields(const BtwAnswerEvent& e) {
  return {{"question", e.question}, {"answer", e.answer}, {"usage", usage_json(e.usage)}};
}

}  // namespace

std::string_view AgentEvent::type() const {
  // The lambda's argument is a const reference, and a reference type has no members to name, so
  // decay_t strips it to the record type. The view points at a static constant and stays valid
  // after the event is gone.
  return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::kType; }, payload);
}

void to_json(Json& out, const AgentEvent& event) {
  // Replaces whatever out held, so the type has to be added after this; an earlier write would be
  // lost.
  out = std::visit([](const auto& e) { return fields(e); }, event.payload);
  // No record has a field called "type" (they use alert_type, command_type or memory_type), so
  // this overwrites nothing; a new record must keep to that.
  out["type"] = event.type();
}

}  // namespace uruz
