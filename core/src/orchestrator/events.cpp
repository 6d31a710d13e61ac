/*
 * Turns an orchestrator event into one flat JSON object and answers which kind it is and whom it
 * concerns. A visit over the payload picks the `fields` overload for the record held, and to_json
 * then adds the id and the kind. A new kind of event needs an overload here as well as `kType` and
 * `id` members, or the visits do not compile.
 */
#include "orchestrator/events.hpp"

namespace uruz {

namespace {

using E = OrchestratorEvent;

Json fields(const E::SubAgentStarted& e) {
  Json out{{"agent_type", e.agent_type}, {"description", e.description}, {"config", e.config}};
  if (e.parent_id) out["parent_id"] = *e.parent_id;
  return out;
}

Json fields(const E::SubAgentCompleted& e) {
  Json out{{"success", e.success}, {"output", e.output}, {"duration_ms", e.duration_ms}};
  if (e.token_usage) out["token_usage"] = *e.token_usage;
  return out;
}

Json fields(const E::SubAgentStateChanged& e) { return Json{{"old_state", e.old_state}, {"new_state", e.new_state}}; }

Json fields(const E::SubAgentProgress& e) {
  return Json{{"step", e.step}, {"total_steps", e.total_steps}, {"message", e.message}};
}

Json fields(const E::SubAgentInternalEvent& e) { return Json(e.event); }

Json fields(const E::PlanningStarted& e) { return Json{{"goal", e.goal}}; }

Json fields(const E::PlanningCompleted& e) { return Json{{"plan", to_sorted(plan_to_json(e.plan))}}; }

Json fields(const E::ToolExecutionStarted& e) {
  return Json{{"tool_id", e.tool_id}, {"tool_name", e.tool_name}, {"args", e.args}};
}

Json fields(const E::ToolExecutionCompleted& e) {
  return Json{{"tool_id", e.tool_id},
              {"tool_name", e.tool_name},
              {"result", e.result},
              {"exit_code", e.exit_code},
              {"duration_ms", e.duration_ms}};
}

Json fields(const E::ControlSignalReceived& e) { return Json{{"signal", e.signal}}; }

Json fields(const E::ControlSignalApplied& e) {
  Json out{{"signal", e.signal}, {"success", e.success}};
  if (e.error) out["error"] = *e.error;
  return out;
}

Json fields(const E::ExternalTaskPending& e) {
  return Json{{"task_id", e.task_id},
              {"lane", session_lane_name(e.lane)},
              {"command_type", e.command_type},
              {"payload", e.payload},
              {"timeout_ms", e.timeout_ms}};
}

Json fields(const E::ExternalTaskCompleted& e) { return Json{{"task_id", e.task_id}, {"success", e.success}}; }

}  // namespace

std::string_view OrchestratorEvent::event_type() const {
  // The name is a static constant of the record type, so the view stays valid after the event is
  // gone.
  return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::kType; }, payload);
}

// The lambda spells out its reference return type; without it the id would be returned as a copy
// and this reference would dangle. The result is valid as long as the event is.
const std::string& OrchestratorEvent::id() const {
  return std::visit([](const auto& e) -> const std::string& { return e.id; }, payload);
}

void to_json(Json& out, const OrchestratorEvent& event) {
  out = std::visit([](const auto& e) { return fields(e); }, event.payload);
  // The wrapped event of an internal event keeps its own "id" where it has one.
  if (!out.contains("id")) out["id"] = event.id();
  // Set last and without a check, so it replaces an "event_type" the wrapped event may have
  // brought, unlike "id" above.
  out["event_type"] = event.event_type();
}

}  // namespace uruz
