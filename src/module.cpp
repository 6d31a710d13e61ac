// The module's initialisation entry: creates `rir_uruz` and registers its classes
// in their fixed order. Import starts no thread and builds no runtime; the first
// blocking call does (py/blocking.hpp). Called by the interpreter with the lock held.
#include <Python.h>

#include "agent.hpp"
#include "events.hpp"
#include "orchestrator.hpp"
#include "parsers.hpp"
#include "process/process.hpp"
#include "py/gil.hpp"
#include "py/ref.hpp"
#include "py/type_builder.hpp"
#include "queue_config.hpp"
#include "results.hpp"
#include "search_config.hpp"
#include "session.hpp"
#include "session_options.hpp"
#include "skills/builtin/builtin_skills.hpp"
#include "skills/skill.hpp"
#include "stores.hpp"
#include "subagent_config.hpp"
#include "subagents.hpp"
#include "team.hpp"
#include "team_board.hpp"
#include "team_runner.hpp"
#include "transports.hpp"

namespace {

// The engine's child processes (shell commands, stdio servers) end with the host:
// at interpreter exit (an atexit function) and when the module is torn down.
PyObject* end_children_at_exit(PyObject*, PyObject*) {
  {
    uruz::py::GilRelease release;
    uruz::end_child_processes();
  }
  Py_RETURN_NONE;
}

PyMethodDef g_end_children{"_end_child_processes", end_children_at_exit, METH_NOARGS, nullptr};

// A new list of SkillInfo objects, one per built-in skill, parsed afresh.
PyObject* builtin_skills(PyObject*, PyObject*) {
  return uruz::py::guard([] {
    const auto skills = uruz::builtin_skills();
    uruz::py::Ref list = uruz::py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(skills.size())));
    for (size_t i = 0; i < skills.size(); ++i) {
      const uruz::Skill& skill = *skills[i];
      uruz::py::Ref info = uruz::py::make_object(
          uruz::py::PySkillInfo{skill.name, skill.description, std::string(uruz::skill_kind_name(skill.kind))});
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), info.release());
    }
    return list;
  });
}

PyMethodDef g_functions[] = {
    {"builtin_skills", builtin_skills, METH_NOARGS,
     "builtin_skills()\n--\n\n"
     "Return a list of built-in skills compiled into the library.\n\n"
     "Each entry is a SkillInfo with ``name``, ``description`` and ``kind``\n"
     "(\"instruction\", \"persona\" or \"tool\")."},
    {nullptr, nullptr, 0, nullptr},
};

// The interpreter is being finalized: the lock stays held, since a thread that
// took it now would be ended by the interpreter.
void free_module(void*) { uruz::end_child_processes(); }

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "rir_uruz",
    "RIR Uruz - Native AI coding agent library for Python.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    free_module,
};

// The module's classes, each added by the `add_*` function its header declares, in
// their registration order: this list is the one place that order is kept, and it
// is part of the module's interface.
constexpr void (*kClasses[])(PyObject*) = {
    uruz::py::add_agent,
    uruz::py::add_session,
    uruz::py::add_agent_result,
    uruz::py::add_agent_event,
    uruz::py::add_tool_result,
    uruz::py::add_btw_result,
    uruz::py::add_event_stream,
    uruz::py::add_skill_info,
    uruz::py::add_file_memory_store,
    uruz::py::add_file_session_store,
    uruz::py::add_memory_session_store,
    uruz::py::add_default_security_provider,
    uruz::py::add_default_parser_ocr_config,
    uruz::py::add_default_parser_config,
    uruz::py::add_document_parser_registry,
    uruz::py::add_skill_plugin,
    uruz::py::add_stdio_transport,
    uruz::py::add_http_transport,
    uruz::py::add_websocket_transport,
    uruz::py::add_unix_socket_transport,
    uruz::py::add_session_options,
    uruz::py::add_session_queue_config,
    uruz::py::add_search_config,
    uruz::py::add_search_engine_config,
    uruz::py::add_search_health_config,
    uruz::py::add_event_type,
    uruz::py::add_team_config,
    uruz::py::add_team_task,
    uruz::py::add_team_run_result,
    uruz::py::add_team_task_board,
    uruz::py::add_team,
    uruz::py::add_team_runner,
    uruz::py::add_orchestrator,
    uruz::py::add_subagent_config,
    uruz::py::add_agent_slot,
    uruz::py::add_subagent_handle,
    uruz::py::add_subagent_event_stream,
    uruz::py::add_subagent_info,
    uruz::py::add_subagent_activity,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_rir_uruz() {
  PyObject* module = PyModule_Create(&g_module);
  if (!module) return nullptr;
  return uruz::py::guard([&] {
    uruz::py::Ref owned = uruz::py::Ref::steal(module);
    for (auto add : kClasses) add(owned.get());
    if (PyModule_AddFunctions(owned.get(), g_functions) != 0) throw uruz::py::Raised{};
    uruz::py::install_exit_gate();
    uruz::py::call_at_exit(&g_end_children);
    return owned;
  });
}
