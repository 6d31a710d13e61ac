#include "session.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "agent_memory/agent_memory.hpp"
#include "py/args.hpp"
#include "py/blocking.hpp"
#include "py/json_bridge.hpp"
#include "py/type_builder.hpp"
#include "session/agent_session.hpp"

namespace uruz::py {

const std::shared_ptr<AgentSession>& session_of(PyObject* self) {
  const auto& session = native<PySession>(self).session;
  if (!session) raise(PyExc_RuntimeError, "Session is closed");
  return session;
}

Ref make_session(std::shared_ptr<AgentSession> session) { return make_object(PySession{std::move(session), {}, {}}); }

namespace {

// The collector is shown the callables that the engine holds for this object only
// while nothing but this object can reach them: it alone holds the engine
// session, no run or call holds the table the callable's holder is filed in
// (`table_uses`, the table's own count), and nothing else holds the holder (no
// call of it is under way). Otherwise the engine may still call them (a streamed
// run goes on after its reader and the host are gone), and the object reports
// none of them, so no cycle through them is taken for garbage. A holder seen
// alive keeps its callable for the whole visit: the engine thread that drops it
// needs the interpreter lock to release the callable.
int visit_handed(const HandedCallables& handed, long table_uses, visitproc visit, void* arg) {
  if (table_uses != 1) return 0;
  for (const auto& [key, entry] : handed) {
    if (entry.holder.use_count() == 1) Py_VISIT(entry.callable);
  }
  return 0;
}

int session_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const PySession& record = native<PySession>(self);
  if (!record.session || record.session.use_count() != 1) return 0;
  const AgentSession::Parts& parts = record.session->parts();
  if (int status = visit_handed(record.hooks, parts.hook_engine.use_count(), visit, arg)) return status;
  return visit_handed(record.commands, parts.command_registry.use_count(), visit, arg);
}

// Drops the object's engine session, and with it the engine's hold on the
// callables, with the interpreter lock held as deallocation does. The record is
// emptied before the session goes, so what its release runs finds it closed.
int session_clear(PyObject* self) {
  PySession& record = native<PySession>(self);
  record.hooks.clear();
  record.commands.clear();
  std::shared_ptr<AgentSession> session = std::exchange(record.session, nullptr);
  session.reset();
  return 0;
}

// Quick reads: they never wait on the runtime.

PyObject* history(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("history", args, kwargs);
    // The history's lock is an engine lock: taken with the interpreter lock released.
    auto session = session_of(self);
    std::vector<Message> messages = without_gil([&] { return session->history(); });
    OrderedJson list = OrderedJson::array();
    try {
      for (const auto& message : messages) list.push_back(message);
    } catch (const std::exception& e) {
      raise(PyExc_RuntimeError, fmt::format("Failed to serialize history: {}", e.what()));
    }
    messages = {};
    return json_to_py(list);
  });
}

PyObject* get_session_id(PyObject* self, void*) {
  return guard([&] { return to_py(session_of(self)->parts().session_id); });
}

PyObject* get_workspace(PyObject* self, void*) {
  return guard([&] { return to_py(session_of(self)->parts().workspace.string()); });
}

PyObject* get_init_warning(PyObject* self, void*) {
  return guard([&] { return to_py(session_of(self)->parts().init_warning); });
}

PyObject* get_has_memory(PyObject* self, void*) {
  return guard([&] { return to_py(session_of(self)->parts().memory != nullptr); });
}

PyObject* session_repr(PyObject* self) {
  return guard([&] {
    const auto& session = session_of(self);
    return to_py(fmt::format("Session(id='{}', workspace='{}')", session->parts().session_id,
                             session->parts().workspace.string()));
  });
}

// Every member of the class's method table, in the table's order. Methods of
// groups that are not built are simply absent from the class.
constexpr std::string_view kMethodOrder[] = {
    "send",
    "stream",
    "send_with_attachments",
    "stream_with_attachments",
    "btw",
    "history",
    "tool",
    "run_team",
    "read_file",
    "bash",
    "glob",
    "grep",
    "has_queue",
    "set_lane_handler",
    "complete_external_task",
    "pending_external_tasks",
    "queue_stats",
    "dead_letters",
    "queue_metrics",
    "add_mcp_server",
    "register_agent_dir",
    "remove_mcp_server",
    "mcp_status",
    "tool_names",
    "submit",
    "submit_batch",
    "register_hook",
    "unregister_hook",
    "hook_count",
    "save",
    "remember_success",
    "remember_failure",
    "recall_similar",
    "recall_by_tags",
    "memory_recent",
    "memory_stats",
    "get_working",
    "clear_working",
    "get_short_term",
    "clear_short_term",
    "list_commands",
    "register_command",
    "schedule_task",
    "list_scheduled_tasks",
    "cancel_scheduled_task",
    "cancel",
};

size_t method_rank(std::string_view name) {
  for (size_t i = 0; i < std::size(kMethodOrder); ++i) {
    if (kMethodOrder[i] == name) return i;
  }
  return std::size(kMethodOrder);
}

}  // namespace

void add_session(PyObject* module) {
  using T = PySession;
  TypeBuilder builder("Session", "Workspace-bound session. All LLM and tool operations happen here.", sizeof(Object<T>),
                      dealloc<T>);
  builder.slot(Py_tp_repr, reinterpret_cast<void*>(session_repr))
      .gc(session_traverse, session_clear)
      .refuse_construction();
  // The members in the order of the class's method table.
  std::vector<SessionMethod> members = {
      {"history", history, "($self)", "Return the session's conversation history as a list of dicts."},
  };
  for (auto group : {session_prompt_methods(), session_tool_call_methods(), session_registry_methods(),
                     session_hook_methods(), session_command_methods(), session_schedule_methods(),
                     session_queue_methods(), session_memory_methods(), session_mcp_methods()}) {
    members.insert(members.end(), group.begin(), group.end());
  }
  std::stable_sort(members.begin(), members.end(), [](const SessionMethod& a, const SessionMethod& b) {
    return method_rank(a.name) < method_rank(b.name);
  });
  for (const auto& m : members) builder.method(m.name, m.function, m.text_signature, m.doc);
  builder.property("session_id", get_session_id, nullptr, "Return the session ID.")
      .property("workspace", get_workspace, nullptr, "Return the workspace path.")
      .property("init_warning", get_init_warning, nullptr,
                "Return any deferred init warning (e.g. memory store failed to initialize).")
      .property("has_memory", get_has_memory, nullptr, "Check if memory is configured for this session.");
  add_class<T>(module, builder);
}

}  // namespace uruz::py
