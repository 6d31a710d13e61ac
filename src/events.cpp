/*
 * Flattens an engine event into the one record type Python reads, and registers the classes that
 * expose it. convert_event visits the payload variant, and overload resolution picks the fill that
 * writes the kind string and the optional fields that apply. The getters registered by
 * add_agent_event then read those fields. The kind strings tie the fills, repr and the EventType
 * constants together: they are matched as plain text, so a renamed kind has to change in each of
 * them.
 */
#include "events.hpp"

#include <utility>

#include <fmt/format.h>

#include "agent/event.hpp"
#include "py/text_form.hpp"
#include "py/type_builder.hpp"

namespace uruz::py {

// ---- conversion -------------------------------------------------------------
// The texts are moved out of the event, which is taken by value: a long prompt or
// output is not held twice while it is handed to Python.

namespace {

// 0 for a true flag, 1 for a false one: the exit-code reading of a success flag.
int32_t exit_code_of(bool success) { return success ? 0 : 1; }

void fill(PyAgentEvent& out, AgentStartEvent& e) {
  out.event_type = "start";
  out.prompt = std::move(e.prompt);
}

void fill(PyAgentEvent& out, TurnStartEvent& e) {
  out.event_type = "turn_start";
  out.turn = e.turn;
}

void fill(PyAgentEvent& out, TextDeltaEvent& e) {
  out.event_type = "text_delta";
  out.text = std::move(e.text);
}

void fill(PyAgentEvent& out, ToolStartEvent& e) {
  out.event_type = "tool_start";
  out.tool_id = std::move(e.id);
  out.tool_name = std::move(e.name);
}

void fill(PyAgentEvent& out, ToolInputDeltaEvent& e) {
  out.event_type = "tool_input_delta";
  out.text = std::move(e.delta);
}

void fill(PyAgentEvent& out, ToolEndEvent& e) {
  out.event_type = "tool_end";
  out.tool_id = std::move(e.id);
  out.tool_name = std::move(e.name);
  out.tool_output = std::move(e.output);
  out.exit_code = e.exit_code;
}

void fill(PyAgentEvent& out, ToolOutputDeltaEvent& e) {
  out.event_type = "tool_output_delta";
  out.tool_id = std::move(e.id);
  out.tool_name = std::move(e.name);
  out.text = std::move(e.delta);
}

void fill(PyAgentEvent& out, TurnEndEvent& e) {
  out.event_type = "turn_end";
  out.turn = e.turn;
  out.total_tokens = e.usage.total_tokens;
}

void fill(PyAgentEvent& out, AgentEndEvent& e) {
  out.event_type = "end";
  out.text = std::move(e.text);
  out.total_tokens = e.usage.total_tokens;
}

void fill(PyAgentEvent& out, ErrorEvent& e) {
  out.event_type = "error";
  out.error = std::move(e.message);
}

// The flat record has no fields for sub-agents, so they borrow others: task id in tool_id, agent
// in tool_name, session id in text, description in prompt. The end event keeps the first three in
// the same places.
void fill(PyAgentEvent& out, SubagentStartEvent& e) {
  out.event_type = "subagent_start";
  out.tool_id = std::move(e.task_id);
  out.text = std::move(e.session_id);
  out.tool_name = std::move(e.agent);
  out.prompt = std::move(e.description);
}

void fill(PyAgentEvent& out, SubagentProgressEvent& e) {
  out.event_type = "subagent_progress";
  out.tool_id = std::move(e.task_id);
  // Session id and status share the one text field, so session "s1" with status "running" reads
  // "s1: running".
  out.text = e.session_id + ": " + e.status;
}

void fill(PyAgentEvent& out, SubagentEndEvent& e) {
  out.event_type = "subagent_end";
  out.tool_id = std::move(e.task_id);
  out.text = std::move(e.session_id);
  out.tool_name = std::move(e.agent);
  out.tool_output = std::move(e.output);
  out.exit_code = exit_code_of(e.success);
}

void fill(PyAgentEvent& out, BtwAnswerEvent& e) {
  out.event_type = "btw_answer";
  out.question = std::move(e.question);
  out.answer = std::move(e.answer);
  out.total_tokens = e.usage.total_tokens;
}

// The kinds that EventType names are delivered under their own names, with the
// tool call (or the external task) they concern.

void fill(PyAgentEvent& out, ConfirmationRequiredEvent& e) {
  out.event_type = "confirmation_required";
  out.tool_id = std::move(e.tool_id);
  out.tool_name = std::move(e.tool_name);
}

// Carries the id alone; a reader that wants the tool's name has to keep it from the
// confirmation_required event.
void fill(PyAgentEvent& out, ConfirmationReceivedEvent& e) {
  out.event_type = "confirmation_received";
  out.tool_id = std::move(e.tool_id);
}

void fill(PyAgentEvent& out, ConfirmationTimeoutEvent& e) {
  out.event_type = "confirmation_timeout";
  out.tool_id = std::move(e.tool_id);
}

void fill(PyAgentEvent& out, PermissionDeniedEvent& e) {
  out.event_type = "permission_denied";
  out.tool_id = std::move(e.tool_id);
  out.tool_name = std::move(e.tool_name);
  out.text = std::move(e.reason);
}

void fill(PyAgentEvent& out, ExternalTaskPendingEvent& e) {
  out.event_type = "external_task_pending";
  out.tool_id = std::move(e.task_id);
  out.tool_name = std::move(e.command_type);
}

void fill(PyAgentEvent& out, ExternalTaskCompletedEvent& e) {
  out.event_type = "external_task_completed";
  out.tool_id = std::move(e.task_id);
  out.exit_code = exit_code_of(e.success);
}

// Every other kind.
template <class E>
void fill(PyAgentEvent& out, E&) {
  // A non-template overload wins over this template when both match equally well, so only kinds
  // without a fill of their own land here. A payload kind added to the engine still compiles and
  // arrives as "unknown" until it gets an overload, declared above convert_event.
  out.event_type = "unknown";
}

}  // namespace

PyAgentEvent convert_event(AgentEvent event) {
  PyAgentEvent out;
  // The reference has to stay non-const. With a const event the overloads above would not match,
  // the template would deduce a const type instead, and each event would silently come out as
  // "unknown".
  std::visit([&out](auto& e) { fill(out, e); }, event.payload);
  return out;
}

// Three kinds show one attribute as well; the rest show the kind alone, as in
// AgentEvent(type='turn_start'). An unset attribute falls back to a default, so an end event
// without a token count prints tokens=0.
std::string repr(const PyAgentEvent& event) {
  if (event.event_type == "end")
    return fmt::format("AgentEvent(type='end', tokens={})", event.total_tokens.value_or(0));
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

// Pairs of Python attribute name and kind string. The second must equal the event_type its fill
// writes, letter for letter; nothing checks this at compile time, and a mismatch would make the
// comparison in Python quietly false.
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

// An empty tag that gives the class its own instantiations of Object, dealloc and type_of; the
// constants live on the type itself.
struct PyEventType {};

}  // namespace

void add_agent_event(PyObject* module) {
  using T = PyAgentEvent;
  TypeBuilder builder("AgentEvent", "A single event from the agent's streaming output.", sizeof(Object<T>), dealloc<T>);
  // A null setter makes the attribute read-only. Each getter is built from a member pointer, so
  // renaming a field of PyAgentEvent breaks the build here instead of failing at run time.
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
    // The dictionary takes a reference of its own, so text may drop its one after each turn. On
    // failure the Python error is already set, and Raised only unwinds to the caller.
    if (PyDict_SetItemString(type->tp_dict, name, text.get()) < 0) throw Raised{};
  }
  // The dictionary was changed directly, so the interpreter's cached attribute lookups for the
  // type have to be dropped; they could otherwise miss the new constants.
  PyType_Modified(type);
  // type_of keeps a bare pointer; this reference keeps the type alive even if its name is deleted
  // from the module.
  Py_INCREF(type);
  type_of<T>() = type;
}

}  // namespace uruz::py
