// `Agent`: the host's handle on one engine `Agent` (configuration, model client,
// global MCP servers, skills), made with `Agent.create` and opening sessions with
// `session`, `session_for_agent` and `resume_session`. Every method gives the
// interpreter lock up while the engine works, session construction included.
// Lock held.
#pragma once

#include <Python.h>

#include <memory>
#include <string>
#include <vector>

namespace uruz {
class Agent;
class AgentRegistry;
}  // namespace uruz

namespace uruz::py {

struct PyAgent {
  std::shared_ptr<Agent> agent;
};

// A registry of the built-in agent definitions and those of `agent_dirs`, read in
// order, a later definition replacing a namesake. Reads files: call it with the
// interpreter lock released.
std::shared_ptr<AgentRegistry> registry_from_dirs(const std::vector<std::string>& agent_dirs);

void add_agent(PyObject* module);

}  // namespace uruz::py
