// The objects through which Python watches and steers the sub-agents an
// `Orchestrator` started: `SubAgentHandle` (id, state, pause, resume, cancel, wait,
// event subscriptions), `SubAgentEventStream` (one subscription, read with
// `recv`), and the snapshots `SubAgentInfo` and `SubAgentActivity`. None has a
// constructor. A handle and a stream each keep their engine object behind an
// async mutex of their own, shared with the calls in flight, so they stay usable
// from several Python threads and after the orchestrator is gone. Lock held.
#pragma once

#include <Python.h>

#include "py/ref.hpp"

namespace uruz {
class SubAgentHandle;
struct SubAgentInfo;
struct SubAgentActivity;
}  // namespace uruz

namespace uruz::py {

// A new SubAgentHandle object that owns `handle`.
Ref make_subagent_handle(SubAgentHandle handle);
// A new SubAgentInfo object holding `info`.
Ref make_subagent_info(SubAgentInfo info);
// A new SubAgentActivity object describing `activity`.
Ref make_subagent_activity(const SubAgentActivity& activity);

void add_subagent_handle(PyObject* module);
void add_subagent_event_stream(PyObject* module);
void add_subagent_info(PyObject* module);
void add_subagent_activity(PyObject* module);

}  // namespace uruz::py
