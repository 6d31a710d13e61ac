// `Orchestrator`: the host's handle on one engine `AgentOrchestrator`, made with
// `Orchestrator.create` (with an `Agent`, sub-agents run real sessions of it;
// without, the placeholder run). The record holds the orchestrator behind an
// async mutex in a shared pointer, so calls from several threads run their engine
// operations one at a time and the orchestrator lives while a call is in flight.
// Every method but `create` waits on the runtime with the interpreter lock
// released. Lock held.
#pragma once

#include <Python.h>

namespace uruz::py {

void add_orchestrator(PyObject* module);

}  // namespace uruz::py
