#include "events.hpp"

#include <utility>

#include <fmt/format.h>

#include "agent/event.hpp"
#include "py/text_form.hpp"
#include "py/type_builder.hpp"

namespace uruz::py {

// ---- conversion -------------------------------------------------------------

namespace {

using Kind = AgentEvent::Kind;

std::optional<std::string> text_at(const Json& fields, const char* key) {
  auto it = fields.find(key);
  if (it == fields.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<uint64_t> count_at(const Json& fields, const char* key) {
  auto it = fields.find(key);
  if (it == fields.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<uint64_t>();
}

std::optional<int32_t> code_at(const Json& fields, const char* key) {
  auto it = fields.find(key);
  if (it == fields.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int32_t>();
}

std::optional<uint64_t> total_tokens_of(const Json& fields) {
  auto it = fields.find("usage");
  if (it == fields.end() || !it->is_object()) return std::nullopt;
  return count_at(*it, "total_tokens");
}

// 0 for a true flag, 1 for a false one: the exit-code reading of a success flag.
std::optional<int32_t> exit_code_of_flag(const Json& fields, const char* key) {
  auto it = fields.find(key);
  if (it == fields.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>() ? 0 : 1;
}

}  // namespace

PyAgentEvent convert_event(const AgentEvent& event) {
  const Json& f = event.fields();
  PyAgentEvent out;
  switch (event.kind()) {
    case Kind::AgentStart:
      out.event_type = "start";
      out.prompt = text_at(f, "prompt");
      break;
    case Kind::TurnStart:
      out.event_type = "turn_start";
      out.turn = count_at(f, "turn");
      break;
    case Kind::TextDelta:
      out.event_type = "text_delta";
      out.text = text_at(f, "text");
      break;
    case Kind::ToolStart:
      out.event_type = "tool_start";
      out.tool_id = text_at(f, "id");
      out.tool_name = text_at(f, "name");
      break;
    case Kind::ToolInputDelta:
      out.event_type = "tool_input_delta";
      out.text = text_at(f, "delta");
      break;
    case Kind::ToolEnd:
      out.event_type = "tool_end";
      out.tool_id = text_at(f, "id");
      out.tool_name = text_at(f, "name");
      out.tool_output = text_at(f, "output");
      out.exit_code = code_at(f, "exit_code");
      break;
    case Kind::ToolOutputDelta:
      out.event_type = "tool_output_delta";
      out.tool_id = text_at(f, "id");
      out.tool_name = text_at(f, "name");
      out.text = text_at(f, "delta");
      break;
    case Kind::TurnEnd:
      out.event_type = "turn_end";
      out.turn = count_at(f, "turn");
      out.total_tokens = total_tokens_of(f);
      break;
    case Kind::AgentEnd:
      out.event_type = "end";
      out.text = text_at(f, "text");
      out.total_tokens = total_tokens_of(f);
      break;
    case Kind::Error:
      out.event_type = "error";
      out.error = text_at(f, "message");
      break;
    case Kind::SubagentStart:
      out.event_type = "subagent_start";
      out.tool_id = text_at(f, "task_id");
      out.text = text_at(f, "session_id");
      out.tool_name = text_at(f, "agent");
      out.prompt = text_at(f, "description");
      break;
    case Kind::SubagentProgress:
      out.event_type = "subagent_progress";
      out.tool_id = text_at(f, "task_id");
      out.text = text_at(f, "session_id").value_or("") + ": " + text_at(f, "status").value_or("");
      break;
    case Kind::SubagentEnd:
      out.event_type = "subagent_end";
      out.tool_id = text_at(f, "task_id");
      out.text = text_at(f, "session_id");
      out.tool_name = text_at(f, "agent");
      out.tool_output = text_at(f, "output");
      out.exit_code = exit_code_of_flag(f, "success");
      break;
    case Kind::BtwAnswer:
      out.event_type = "btw_answer";
      out.question = text_at(f, "question");
      out.answer = text_at(f, "answer");
      out.total_tokens = total_tokens_of(f);
      break;
    // The kinds that EventType names are delivered under their own names, with
    // the tool call (or the external task) they concern.
    case Kind::ConfirmationRequired:
      out.event_type = "confirmation_required";
      out.tool_id = text_at(f, "tool_id");
      out.tool_name = text_at(f, "tool_name");
      break;
    case Kind::ConfirmationReceived:
      out.event_type = "confirmation_received";
      out.tool_id = text_at(f, "tool_id");
      break;
    case Kind::ConfirmationTimeout:
      out.event_type = "confirmation_timeout";
      out.tool_id = text_at(f, "tool_id");
      break;
    case Kind::PermissionDenied:
      out.event_type = "permission_denied";
      out.tool_id = text_at(f, "tool_id");
      out.tool_name = text_at(f, "tool_name");
      out.text = text_at(f, "reason");
      break;
    case Kind::ExternalTaskPending:
      out.event_type = "external_task_pending";
      out.tool_id = text_at(f, "task_id");
      out.tool_name = text_at(f, "command_type");
      break;
    case Kind::ExternalTaskCompleted:
      out.event_type = "external_task_completed";
      out.tool_id = text_at(f, "task_id");
      out.exit_code = exit_code_of_flag(f, "success");
      break;
    default:
      out.event_type = "unknown";
      break;
  }
  return out;
}

std::string repr(const PyAgentEvent& event) {
  if (event.event_type == "end") return fmt::format("AgentEvent(type='end', tokens={})", event.total_tokens.value_or(0));
  if (event.event_type == "text_delta") {
    return fmt::format("AgentEvent(type='text_delta', text={})", debug_form(event.text.value_or("")));
  }
  if (event.event_type == "tool_start") {
    return fmt::format("AgentEvent(type='tool_start', tool='{}')", event.tool_name.value_or(""));
  }
  return fmt::format("AgentEvent(type='{}')", event.event_type);
}

namespace {

constexpr const char* kEventTypeDoc =
    "String constants for the kind of an `AgentEvent`.\n\n"
    "Use them instead of raw strings to avoid typos and to get completion in editors:\n\n"
    "    for event in session.stream(\"Explain this repository\"):\n"
    "        if event.event_type == EventType.TEXT_DELTA:\n"
    "            print(event.text, end=\"\")\n"
    "        elif event.event_type == EventType.END:\n"
    "            print(f\"\\n[{event.total_tokens} tokens]\")";

constexpr std::pair<const char*, const char*> kEventTypes[] = {
    {"START", "start"},
    {"TURN_START", "turn_start"},
    {"TEXT_DELTA", "text_delta"},
    {"TOOL_START", "tool_start"},
    {"TOOL_END", "tool_end"},
    {"TOOL_OUTPUT_DELTA", "tool_output_delta"},
    {"TURN_END", "turn_end"},
    {"END", "end"},
    {"ERROR", "error"},
    {"CONFIRMATION_REQUIRED", "confirmation_required"},
    {"CONFIRMATION_RECEIVED", "confirmation_received"},
    {"CONFIRMATION_TIMEOUT", "confirmation_timeout"},
    {"EXTERNAL_TASK_PENDING", "external_task_pending"},
    {"EXTERNAL_TASK_COMPLETED", "external_task_completed"},
    {"PERMISSION_DENIED", "permission_denied"},
};

struct PyEventType {};

}  // namespace

void add_agent_event(PyObject* module) {
  using T = PyAgentEvent;
  TypeBuilder builder("AgentEvent", "A single event from the agent's streaming output.", sizeof(Object<T>),
                      dealloc<T>);
  builder.slot(Py_tp_repr, reinterpret_cast<void*>(repr_slot<T>))
      .property("event_type", get_field<&T::event_type>, nullptr, "The kind of the event (see `EventType`).")
      .property("text", get_field<&T::text>, nullptr, "Streamed text, the final answer or other text of the event.")
      .property("tool_name", get_field<&T::tool_name>, nullptr, "Name of the tool (or sub-agent) concerned.")
      .property("tool_id", get_field<&T::tool_id>, nullptr, "Id of the tool call (or task) concerned.")
      .property("tool_output", get_field<&T::tool_output>, nullptr, "Output of a finished tool call.")
      .property("exit_code", get_field<&T::exit_code>, nullptr, "0 for success, 1 for failure.")
      .property("turn", get_field<&T::turn>, nullptr, "Number of the turn.")
      .property("prompt", get_field<&T::prompt>, nullptr, "The prompt that started the run.")
      .property("error", get_field<&T::error>, nullptr, "Message of an error event.")
      .property("total_tokens", get_field<&T::total_tokens>, nullptr, "Tokens used so far.")
      .property("question", get_field<&T::question>, nullptr, "Question of a side-question answer.")
      .property("answer", get_field<&T::answer>, nullptr, "Answer of a side-question answer.");
  add_class<T>(module, builder);
}

void add_event_type(PyObject* module) {
  using T = PyEventType;
  TypeBuilder builder("EventType", kEventTypeDoc, sizeof(Object<T>), dealloc<T>);
  PyTypeObject* type = builder.add_to(module);
  for (const auto& [name, value] : kEventTypes) {
    Ref text = to_py(std::string_view(value));
    if (PyDict_SetItemString(type->tp_dict, name, text.get()) < 0) throw Raised{};
  }
  PyType_Modified(type);
  Py_INCREF(type);
  type_of<T>() = type;
}

}  // namespace uruz::py
