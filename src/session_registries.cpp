// The Session methods on its agent and tool registries: registering a directory
// of agent definitions and listing the tool names.
// Locking: as session.hpp says for the method groups.
#include <cstdint>

#include "py/args.hpp"
#include "py/blocking.hpp"
#include "py/convert.hpp"
#include "py/type_builder.hpp"
#include "session.hpp"
#include "session/agent_session.hpp"

namespace uruz::py {

namespace {

// The work runs in a fixed order: parse the single `path` argument, check it, look up the session,
// call the engine, convert the count. A bad argument is therefore reported before the session is
// touched.
PyObject* register_agent_dir(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    auto path = str_argument("register_agent_dir", "path", args, kwargs);
    // The check comes before the engine call, so a path with an embedded NUL does not reach the
    // file system code, where C-style calls would end the text at that byte.
    refuse_nul(path, "path");
    auto session = session_of(self);
    // The lambda runs with the interpreter lock released, so it may use only C++ values, here
    // `path` and `session`. The cast gives `to_py` one fixed integer type, whatever count type the
    // engine returns.
    uint64_t count = without_gil([&] { return static_cast<uint64_t>(session->register_agent_dir(path)); });
    return to_py(count);
  });
}

PyObject* tool_names(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("tool_names", args, kwargs);
    auto session = session_of(self);
    // The names are fetched without the lock, but `to_py` stays outside the lambda because
    // building Python objects needs it.
    return to_py(without_gil([&] { return session->tool_names(); }));
  });
}

constexpr const char* kRegisterAgentDirDoc =
    "Dynamically register agents from a directory with the live session.\n\n"
    "Every file ending in \".yaml\", \".yml\" or \".md\" in the directory is an agent\n"
    "definition; each is added to the shared agent registry used by the `task`\n"
    "tool, so the new agents can be called through that tool at once, without\n"
    "restarting the session.\n\n"
    "Returns the number of agents loaded.";

constexpr const char* kToolNamesDoc =
    "Return the names of all tools currently available in this session.\n\n"
    "MCP tools appear after `add_mcp_server` and disappear after\n"
    "`remove_mcp_server`.";

}  // namespace

// Each row holds the Python name, the function, the signature text and the doc. The signature text
// is only shown to users, so it has to be kept in step by hand with what the function parses.
std::vector<SessionMethod> session_registry_methods() {
  return {
      {"register_agent_dir", register_agent_dir, "($self, path)", kRegisterAgentDirDoc},
      {"tool_names", tool_names, "($self)", kToolNamesDoc},
  };
}

}  // namespace uruz::py
