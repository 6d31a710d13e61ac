// The Session methods for slash commands: listing them and registering one
// backed by a Python callback.
// Locking: as session.hpp says for the method groups.
#include <memory>
#include <string>
#include <type_traits>

#include "callbacks.hpp"
#include "commands/command_registry.hpp"
#include "error.hpp"
#include "py/args.hpp"
#include "py/blocking.hpp"
#include "py/convert.hpp"
#include "py/json_bridge.hpp"
#include "py/python_ref.hpp"
#include "py/type_builder.hpp"
#include "session.hpp"
#include "session/agent_session.hpp"

namespace uruz::py {

namespace {

// An engine error as RuntimeError with its own text ("command_registry lock
// poisoned", not the variant's display).
template <class F>
auto engine_call(F fn) -> std::invoke_result_t<F> {
  // `fn` runs with the interpreter lock released and must not touch Python objects; the error is
  // caught outside `without_gil` because `raise` needs the lock. `raise` must not return, since
  // nothing after the catch supplies a value for a non-void `F`. Only `CodeError` is translated,
  // and other exceptions pass on unchanged.
  try {
    return without_gil(std::move(fn));
  } catch (const CodeError& e) {
    raise(PyExc_RuntimeError, e.text());
  }
}

PyObject* list_commands(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("list_commands", args, kwargs);
    auto session = session_of(self);
    // The registry is read once without the lock, and the listings are turned into JSON and then
    // Python objects after the call. With no commands the explicit array below still gives an
    // empty list.
    auto listings = engine_call([&] { return session->parts().command_registry->list_full(); });
    OrderedJson list = OrderedJson::array();
    for (const auto& listing : listings) list.push_back(to_json(listing));
    return json_to_py(list);
  });
}

PyObject* register_command(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<3> kSig{"register_command", {"name", "description", "handler"}, 3};
    auto [name_arg, description_arg, handler_arg] = kSig.parse(args, kwargs);
    auto name = extract<std::string>(name_arg, "name");
    auto description = extract<std::string>(description_arg, "description");
    // `name` is copied here, not moved, because it is needed again as the map key at the end.
    // `description` has no later use and is moved.
    auto command = std::make_shared<PySlashCommand>(name, std::move(description), PythonRef(handler_arg));
    // The weak pointer must be taken before `command` is moved into the engine call, as a
    // moved-from shared pointer is empty. It lets the session object watch the command without
    // keeping it alive.
    std::weak_ptr<const void> holder = command;
    auto session = session_of(self);
    // The engine goes first: if registration throws, the session object's own `commands` map is
    // left as it was.
    engine_call([&] { session->register_command(std::move(command)); });
    // This runs with the lock held, since it works on the Python-side session object. Indexing by
    // name replaces an earlier entry, so registering "ping" twice leaves one "ping" entry, that of
    // the second handler.
    native<PySession>(self).commands[std::move(name)] = {std::move(holder), handler_arg};
    return Ref::borrow(Py_None);
  });
}

constexpr const char* kListCommandsDoc =
    "List all registered slash commands.\n\n"
    "Each entry is a dict with \"name\", \"description\" and \"usage\" (None when the\n"
    "command has no usage line). Commands are invoked by sending \"/command args\"\n"
    "to `send`.";

constexpr const char* kRegisterCommandDoc =
    "Register a custom slash command with a Python callback.\n\n"
    "The handler is called with two arguments: the text after the command name,\n"
    "and a context dict with the keys \"session_id\", \"workspace\", \"model\",\n"
    "\"history_len\", \"total_tokens\", \"total_cost\" and \"tool_names\". It must\n"
    "return the str shown to the user.\n\n"
    "Example::\n\n"
    "    session.register_command(\"ping\", \"Answer with pong\",\n"
    "                             lambda args, ctx: f\"pong {args}\")\n"
    "    session.send(\"/ping hello\")  # \"pong hello\"";

}  // namespace

// The three arguments of `register_command` carry no defaults in the signature text because its
// parser requires all three.
std::vector<SessionMethod> session_command_methods() {
  return {
      {"list_commands", list_commands, "($self)", kListCommandsDoc},
      {"register_command", register_command, "($self, name, description, handler)", kRegisterCommandDoc},
  };
}

}  // namespace uruz::py
