// `Session`: the host's handle on one engine `AgentSession`, made only by the
// `Agent` methods. The record holds the shared session; every method takes its own
// copy of that handle before it gives the interpreter lock up, so the session
// stays alive for the call whatever happens to the Python object. Methods only
// read the session handle, so several threads may use one Session at once. Lock held.
//
// The class takes part in the garbage collector: a host object that holds its
// session and whose methods are the session's hooks or slash commands makes a
// cycle through the engine, which the collector frees (see session.cpp).
#pragma once

#include <Python.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "py/ref.hpp"

namespace uruz {
class AgentSession;
}

namespace uruz::py {

// A Python callable that a Session handed to its engine session: the engine
// object (a hook handler, a slash command) whose PythonRef holds it, and the
// callable itself, borrowed: it is alive while the holder is.
struct HandedCallable {
  std::weak_ptr<const void> holder;
  PyObject* callable = nullptr;
};

// The callables a Session handed over, by the key the engine files them under.
using HandedCallables = std::map<std::string, HandedCallable>;

struct PySession {
  std::shared_ptr<AgentSession> session;  // null once the collector cleared the object
  HandedCallables hooks;                  // by hook id
  HandedCallables commands;               // by command name
};

// The engine session behind `self` (a Session object); RuntimeError once the
// collector has cleared the object.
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

// The groups below act on the session without the model or extend it. The tool
// calls wait on the runtime with the interpreter lock released. The methods of the
// other groups are short, but each engine call they make takes an engine lock (hook
// maps, command table, scheduler table, agent and tool registries), and those locks
// are taken with the interpreter lock given up: an engine thread that holds one of
// them may be waiting for the interpreter lock (dropping a Python callable it
// replaced), and a Python callback called by the engine may come back into these
// methods on its own session. None of them waits on the runtime, so they work from
// inside a hook or a slash command too.

// tool, run_team and the shortcuts read_file, bash, glob and grep.
std::vector<SessionMethod> session_tool_call_methods();
// register_agent_dir and tool_names.
std::vector<SessionMethod> session_registry_methods();
// register_hook, unregister_hook and hook_count.
std::vector<SessionMethod> session_hook_methods();
// list_commands and register_command.
std::vector<SessionMethod> session_command_methods();
// schedule_task, list_scheduled_tasks and cancel_scheduled_task.
std::vector<SessionMethod> session_schedule_methods();

// The memory methods: remembering, recalling, the tiers and their sizes.
std::vector<SessionMethod> session_memory_methods();

// has_queue and the queue methods: handler modes, external tasks, statistics,
// metrics, dead letters, submit and submit_batch; all but has_queue wait on the
// runtime, the submits until the queue answers.
std::vector<SessionMethod> session_queue_methods();

// add_mcp_server, remove_mcp_server and mcp_status; they wait on the runtime.
std::vector<SessionMethod> session_mcp_methods();

void add_session(PyObject* module);

}  // namespace uruz::py
