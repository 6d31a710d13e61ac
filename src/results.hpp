// The read-only result classes: `AgentResult` (a blocking prompt's outcome),
// `ToolResult` (a direct tool call's), `BtwResult` (a side question's) and
// `SkillInfo` (one built-in skill). Python cannot make them; the methods that
// return them fill a record and wrap it with make_object. Lock held.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

namespace uruz::py {

struct PyAgentResult {
  std::string text;
  uint64_t tool_calls_count = 0;
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;
  uint64_t total_tokens = 0;
};

struct PyToolResult {
  std::string name;
  std::string output;
  int32_t exit_code = 0;
};

struct PyBtwResult {
  std::string question;
  std::string answer;
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;
  uint64_t total_tokens = 0;
};

struct PySkillInfo {
  std::string name;
  std::string description;
  std::string kind;  // "instruction", "persona" or "tool"
};

// The text forms (what __repr__ and __str__ return).
std::string repr(const PyAgentResult& result);
std::string repr(const PyToolResult& result);
std::string repr(const PyBtwResult& result);
std::string repr(const PySkillInfo& info);

void add_agent_result(PyObject* module);
void add_tool_result(PyObject* module);
void add_btw_result(PyObject* module);
void add_skill_info(PyObject* module);

}  // namespace uruz::py
