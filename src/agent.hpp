// `Agent`: the host's handle on one engine `Agent` (configuration, model client,
// global MCP servers, skills), made with `Agent.create` and opening sessions with
// `session`, `session_for_agent` and `resume_session`. Every method gives the
// interpreter lock up while the engine works, session construction included.
// Lock held.
#pragma once

#include <Python.h>

#include <memory>

namespace uruz {
class Agent;
}

namespace uruz::py {

struct PyAgent {
  std::shared_ptr<Agent> agent;
};

// Position 1 of the module's classes.
void add_agent(PyObject* module);

}  // namespace uruz::py
