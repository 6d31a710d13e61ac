#include "session.hpp"

#include <fmt/format.h>

#include "memory/agent_memory.hpp"
#include "py/args.hpp"
#include "py/json_bridge.hpp"
#include "py/type_builder.hpp"
#include "session/agent_session.hpp"

namespace uruz::py {

const std::shared_ptr<AgentSession>& session_of(PyObject* self) { return native<PySession>(self).session; }

Ref make_session(std::shared_ptr<AgentSession> session) { return make_object(PySession{std::move(session)}); }

namespace {

// Quick reads: they keep the interpreter lock and never wait on the runtime.

PyObject* history(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("history", args, kwargs);
    std::vector<Message> messages = session_of(self)->history();
    OrderedJson list = OrderedJson::array();
    std::string text;
    try {
      for (const auto& message : messages) list.push_back(message);
      text = to_text(list);
    } catch (const std::exception& e) {
      raise(PyExc_RuntimeError, fmt::format("Failed to serialize history: {}", e.what()));
    }
    Ref json = Ref::steal(PyImport_ImportModule("json"));
    Ref loaded = Ref::steal(PyObject_CallMethod(json.get(), "loads", "O", to_py(text).get()));
    if (!PyList_Check(loaded.get())) {
      raise(PyExc_RuntimeError,
            fmt::format("Unexpected serialization result: '{}' object cannot be converted to 'PyList'",
                        type_name(loaded.get())));
    }
    return loaded;
  });
}

PyObject* get_session_id(PyObject* self, void*) {
  return guard([&] { return to_py(session_of(self)->session_id()); });
}

PyObject* get_workspace(PyObject* self, void*) {
  return guard([&] { return to_py(session_of(self)->workspace_text()); });
}

PyObject* get_init_warning(PyObject* self, void*) {
  return guard([&] { return to_py(session_of(self)->init_warning()); });
}

PyObject* get_has_memory(PyObject* self, void*) {
  return guard([&] { return to_py(session_of(self)->memory() != nullptr); });
}

PyObject* session_repr(PyObject* self) {
  return guard([&] {
    const auto& session = session_of(self);
    return to_py(fmt::format("Session(id='{}', workspace='{}')", session->session_id(), session->workspace_text()));
  });
}

// A method of the class: its entry in the method table.
struct Member {
  const char* name;
  PyCFunctionWithKeywords function;
  const char* text_signature;
  const char* doc;
};

}  // namespace

void add_session(PyObject* module) {
  using T = PySession;
  TypeBuilder builder("Session", "Workspace-bound session. All LLM and tool operations happen here.",
                      sizeof(Object<T>), dealloc<T>);
  builder.slot(Py_tp_repr, reinterpret_cast<void*>(session_repr));
  // The members in the order of the class's method table.
  std::vector<Member> members = {
      {"history", history, "($self)", "Return the session's conversation history as a list of dicts."},
  };
  for (const auto& m : members) builder.method(m.name, m.function, m.text_signature, m.doc);
  builder
      .property("session_id", get_session_id, nullptr, "Return the session ID.")
      .property("workspace", get_workspace, nullptr, "Return the workspace path.")
      .property("init_warning", get_init_warning, nullptr,
                "Return any deferred init warning (e.g. memory store failed to initialize).")
      .property("has_memory", get_has_memory, nullptr, "Check if memory is configured for this session.");
  add_class<T>(module, builder);
}

}  // namespace uruz::py
