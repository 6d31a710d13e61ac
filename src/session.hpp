// `Session`: the host's handle on one engine `AgentSession`, made only by the
// `Agent` methods. The record holds the shared session; every method takes its own
// copy of that handle before it gives the interpreter lock up, so the session
// stays alive for the call whatever happens to the Python object. Methods only
// read the record, so several threads may use one Session at once. Lock held.
#pragma once

#include <Python.h>

#include <memory>
#include <vector>

#include "py/ref.hpp"

namespace uruz {
class AgentSession;
}

namespace uruz::py {

struct PySession {
  std::shared_ptr<AgentSession> session;
};

// The engine session behind `self` (a Session object).
const std::shared_ptr<AgentSession>& session_of(PyObject* self);

// A new Session object for `session`.
Ref make_session(std::shared_ptr<AgentSession> session);

// One method of the Session class: its entry in the method table.
struct SessionMethod {
  const char* name;
  PyCFunctionWithKeywords function;
  const char* text_signature;
  const char* doc;
};

// The prompting methods: send, stream, the attachment forms, btw, cancel, save.
std::vector<SessionMethod> session_prompt_methods();

// Direct tools, team run, agent directories, hooks, commands and scheduled tasks.
std::vector<SessionMethod> session_extra_methods();

// Position 2 of the module's classes.
void add_session(PyObject* module);

}  // namespace uruz::py
