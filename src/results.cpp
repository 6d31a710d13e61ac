/*
 * Defines four read-only Python classes over native result records: their text forms, and the
 * functions that register them on a module. Instances come from C++ through make_object, since no
 * constructor is given, and a record's class has to be registered before that call can succeed
 * without an explicit type. Python reads the fields through getters that convert them on access.
 */
#include "results.hpp"

#include <fmt/format.h>

#include "py/text_form.hpp"
#include "py/type_builder.hpp"

namespace uruz::py {

// The text is cut before it is quoted, so an escape sequence is never split and the dots stand
// inside the quotes. The limit counts raw bytes: 100 letters give 80 letters and "...", while a
// text of exactly 80 bytes stays whole.
std::string repr(const PyAgentResult& result) {
  return fmt::format("AgentResult(text={}, tool_calls={}, tokens={})", debug_form(preview(result.text, 80)),
                     result.tool_calls_count, result.total_tokens);
}

// The output is left out; Python code reads it from the `output` property.
std::string repr(const PyToolResult& result) {
  return fmt::format("ToolResult(name='{}', exit_code={})", result.name, result.exit_code);
}

// Only the answer is shortened, to 60 bytes; the question is shown in full.
std::string repr(const PyBtwResult& result) {
  return fmt::format("BtwResult(question={}, answer={}, tokens={})", debug_form(result.question),
                     debug_form(preview(result.answer, 60)), result.total_tokens);
}

std::string repr(const PySkillInfo& info) {
  return fmt::format("SkillInfo(name='{}', kind='{}', description='{}')", info.name, info.kind,
                     preview(info.description, 60));
}

namespace {

// str() gives the complete text, where repr() shows at most 80 bytes of it.
PyObject* agent_result_str(PyObject* self) {
  return guard([&] { return to_py(native<PyAgentResult>(self).text); });
}

PyObject* btw_result_str(PyObject* self) {
  return guard([&] { return to_py(native<PyBtwResult>(self).answer); });
}

// A read-only class: its repr, and `str` the same unless given.
template <class T>
TypeBuilder read_only_class(const char* name, const char* doc, reprfunc str = nullptr) {
  // Neither constructor() nor refuse_construction() is called, so the flag that forbids
  // instantiation from Python stays set.
  TypeBuilder builder(name, doc, sizeof(Object<T>), dealloc<T>);
  builder.slot(Py_tp_repr, reinterpret_cast<void*>(repr_slot<T>));
  // Without a `str` function, str() and repr() run the same slot and give the same text.
  builder.slot(Py_tp_str, reinterpret_cast<void*>(str ? str : repr_slot<T>));
  return builder;
}

}  // namespace

void add_agent_result(PyObject* module) {
  auto builder =
      read_only_class<PyAgentResult>("AgentResult", "Result of a non-streaming agent execution.", agent_result_str);
  // The null setter is what makes a property read-only: assigning to it from Python raises
  // AttributeError.
  builder.property("text", get_field<&PyAgentResult::text>, nullptr, "The final answer of the run.")
      .property("tool_calls_count", get_field<&PyAgentResult::tool_calls_count>, nullptr,
                "Number of tool calls the run made.")
      .property("prompt_tokens", get_field<&PyAgentResult::prompt_tokens>, nullptr, "Prompt tokens used.")
      .property("completion_tokens", get_field<&PyAgentResult::completion_tokens>, nullptr, "Completion tokens used.")
      .property("total_tokens", get_field<&PyAgentResult::total_tokens>, nullptr, "Total tokens used.");
  add_class<PyAgentResult>(module, builder);
}

void add_tool_result(PyObject* module) {
  // No `str` function is passed, so str() of a tool result gives the short form with name and exit
  // code, not the output.
  auto builder = read_only_class<PyToolResult>("ToolResult", "Result of a direct tool execution (no LLM).");
  builder.property("name", get_field<&PyToolResult::name>, nullptr, "The tool's name.")
      .property("output", get_field<&PyToolResult::output>, nullptr, "The tool's output text.")
      .property("exit_code", get_field<&PyToolResult::exit_code>, nullptr, "0 for success, non-zero for failure.");
  add_class<PyToolResult>(module, builder);
}

void add_btw_result(PyObject* module) {
  // Passing btw_result_str makes str() give the whole answer without the question.
  auto builder = read_only_class<PyBtwResult>(
      "BtwResult", "Result of a `/btw` ephemeral side question.\n\nThe answer is never added to conversation history.",
      btw_result_str);
  builder.property("question", get_field<&PyBtwResult::question>, nullptr, "The question asked.")
      .property("answer", get_field<&PyBtwResult::answer>, nullptr, "The model's answer.")
      .property("prompt_tokens", get_field<&PyBtwResult::prompt_tokens>, nullptr, "Prompt tokens used.")
      .property("completion_tokens", get_field<&PyBtwResult::completion_tokens>, nullptr, "Completion tokens used.")
      .property("total_tokens", get_field<&PyBtwResult::total_tokens>, nullptr, "Total tokens used.");
  add_class<PyBtwResult>(module, builder);
}

void add_skill_info(PyObject* module) {
  auto builder = read_only_class<PySkillInfo>("SkillInfo", "Metadata about a built-in skill.");
  builder.property("name", get_field<&PySkillInfo::name>, nullptr, "The skill's name.")
      .property("description", get_field<&PySkillInfo::description>, nullptr, "The skill's description.")
      .property("kind", get_field<&PySkillInfo::kind>, nullptr, "\"instruction\", \"persona\" or \"tool\".");
  // add_class takes its own reference on top of the module's, so the class stays valid for
  // make_object even if the module drops it.
  add_class<PySkillInfo>(module, builder);
}

}  // namespace uruz::py
