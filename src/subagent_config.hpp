// `SubAgentConfig` and `AgentSlot`: the Python value classes that describe a
// sub-agent before it starts. Each object holds one engine record by value, built
// whole by its constructor; the orchestrator copies it when it spawns, so later
// changes to the Python object never reach a running sub-agent. Nothing here
// waits or touches the runtime. Lock held.
#pragma once

#include <Python.h>

#include <string>

#include "orchestrator/config.hpp"
#include "py/convert.hpp"

namespace uruz::py {

// Objects of these classes convert to copies of their records (extract<T>), and
// anything else to the TypeError naming the argument.
template <>
struct ValueClass<SubAgentConfig> {
  static constexpr const char* name = "SubAgentConfig";
};

template <>
struct ValueClass<AgentSlot> {
  static constexpr const char* name = "AgentSlot";
};

std::string repr(const SubAgentConfig& config);
std::string repr(const AgentSlot& slot);

void add_subagent_config(PyObject* module);
void add_agent_slot(PyObject* module);

}  // namespace uruz::py
