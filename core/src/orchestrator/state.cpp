/*
 * Turns sub-agent states and activities into names, text and JSON. Names come from tables indexed
 * by the variant's position, while to_text and to_json add fields for the two states that carry
 * data. An activity's name and fields are given separately, by activity_type and data.
 */
#include "orchestrator/state.hpp"

#include "text/debug_text.hpp"

namespace uruz {

std::string_view SubAgentState::name() const {
  // Entries must keep the order of the alternatives in Value: Completed has index 3 and reads
  // kNames[3]. The table is static, so the returned view outlives the state.
  static constexpr std::string_view kNames[] = {"Initializing", "Running", "Paused", "Completed", "Cancelled", "Error"};
  return kNames[value.index()];
}

std::string SubAgentState::to_text() const {
  std::string out(name());
  if (const auto* c = std::get_if<Completed>(&value)) {
    out += " { success: ";
    out += c->success ? "true" : "false";
    out += ", output: " + text::debug_quoted(c->output) + " }";
  } else if (const auto* e = std::get_if<Error>(&value)) {
    out += " { message: " + text::debug_quoted(e->message) + " }";
  }
  return out;
}

void to_json(Json& out, const SubAgentState& state) {
  if (const auto* c = std::get_if<SubAgentState::Completed>(&state.value)) {
    out = Json{{"Completed", {{"output", c->output}, {"success", c->success}}}};
  } else if (const auto* e = std::get_if<SubAgentState::Error>(&state.value)) {
    out = Json{{"Error", {{"message", e->message}}}};
  } else {
    out = std::string(state.name());
  }
}

std::string_view SubAgentActivity::activity_type() const {
  // Ordered like SubAgentActivity::Value; CallingTool, index 1, reads "calling_tool".
  static constexpr std::string_view kNames[] = {"idle", "calling_tool", "requesting_llm", "waiting_for_control"};
  return kNames[value.index()];
}

std::optional<Json> SubAgentActivity::data() const {
  if (const auto* c = std::get_if<CallingTool>(&value)) return Json{{"args", c->args}, {"tool_name", c->tool_name}};
  if (const auto* r = std::get_if<RequestingLlm>(&value)) return Json{{"message_count", r->message_count}};
  if (const auto* w = std::get_if<WaitingForControl>(&value)) return Json{{"reason", w->reason}};
  return std::nullopt;
}

}  // namespace uruz
