/*
 * Lets the engine call Python functions and turns what comes back, failures included, into engine
 * values. The entry points set up a result that stands if the interpreter is exiting, then pass
 * `with_gil_unless_exiting` a lambda that overwrites it with the real one. Under the lock, a
 * Python exception is turned into text by `take_exception_text`, which also clears it. A hook
 * failure then becomes a default response and a log line, a slash command failure becomes output
 * text, and a work item failure travels as the string in `WorkOutcome` until
 * `PythonCommand::execute` throws it.
 */
#include "callbacks.hpp"

#include <variant>

#include <fmt/format.h>

#include "error.hpp"
#include "hooks/events.hpp"
#include "json/json_node.hpp"
#include "log.hpp"
#include "py/gil.hpp"
#include "py/json_bridge.hpp"
#include "py/ref.hpp"
#include "runtime/runtime.hpp"

namespace uruz::py {

namespace {

// str(object), or a fixed text when even that fails.
std::string text_of(PyObject* object) {
  PyObject* text = PyObject_Str(object);
  if (!text) {
    // A failing `__str__` leaves its exception pending; it is cleared because the callers go on
    // using the Python API.
    PyErr_Clear();
    return "<unprintable>";
  }
  // `data` points into the str object, so the reference must live until the bytes have been copied
  // into the returned string.
  Ref owned = Ref::steal(text);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (!data) {
    PyErr_Clear();
    return "<unprintable>";
  }
  return std::string(data, static_cast<size_t>(size));
}

// Prefers `__qualname__`, which gives a nested class as `Outer.Inner`. Without a str there it
// falls back to the C-level type name, so `type` must be a real type object.
std::string qualified_name(PyObject* type) {
  if (PyObject* name = PyObject_GetAttrString(type, "__qualname__")) {
    Ref owned = Ref::steal(name);
    if (PyUnicode_Check(name)) return text_of(name);
  }
  PyErr_Clear();
  return reinterpret_cast<PyTypeObject*>(type)->tp_name;
}

// The text of a str, whole (a NUL in it included); nullopt for a text that is not
// UTF-8 (a lone surrogate).
std::optional<std::string> whole_text(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (!data) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(data, static_cast<size_t>(size));
}

// A reply dict's "action", when it is a str.
std::optional<std::string> action_of(PyObject* reply) {
  // The lookup gives a borrowed reference and sets no exception for a missing key, so there is
  // nothing to release or clear here.
  PyObject* action = PyDict_GetItemString(reply, "action");
  if (!action || !PyUnicode_Check(action)) return std::nullopt;
  return whole_text(action);
}

// Uses the fixed text when "reason" is missing, is not a str or cannot be encoded as UTF-8. An
// empty str is kept as it is.
std::string block_reason(PyObject* reply) {
  PyObject* reason = PyDict_GetItemString(reply, "reason");
  if (reason && PyUnicode_Check(reason)) {
    if (auto text = whole_text(reason)) return std::move(*text);
  }
  return "Blocked by hook";
}

// The fallback covers a missing key, a non-int and an int outside the unsigned 64-bit range: 250
// gives 250 and 0 gives 0, but -1 and 2.5 both give 1000.
uint64_t retry_delay(PyObject* reply) {
  constexpr uint64_t fallback = 1000;
  PyObject* delay = PyDict_GetItemString(reply, "delay_ms");
  if (!delay || !PyLong_Check(delay)) return fallback;
  unsigned long long value = PyLong_AsUnsignedLongLong(delay);
  // The conversion's error value is also the largest 64-bit number, so only a pending exception
  // tells the two apart.
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return fallback;
  }
  return value;
}

// The work item's job on the blocking pool: the JSON result or the failure text.
using WorkOutcome = std::variant<Json, std::string>;

// Call with the lock held. Each step of turning the return value into JSON has an
// error text of its own, so the work item imports `json` itself.
WorkOutcome call_work_item(const PythonRef& callable) {
  Ref result;
  if (PyObject* value = call_python([&] { return PyObject_CallNoArgs(callable.get()); })) {
    result = Ref::steal(value);
  } else {
    return fmt::format("Python callable failed: {}", take_exception_text());
  }
  PyObject* json_module = PyImport_ImportModule("json");
  if (!json_module) return fmt::format("Failed to import json: {}", take_exception_text());
  Ref json_ref = Ref::steal(json_module);
  PyObject* dumped = PyObject_CallMethod(json_module, "dumps", "O", result.get());
  if (!dumped) return fmt::format("Failed to serialize result: {}", take_exception_text());
  Ref dumped_ref = Ref::steal(dumped);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_Check(dumped) ? PyUnicode_AsUTF8AndSize(dumped, &size) : nullptr;
  if (!data) {
    // A result that is not a str has raised nothing yet, so a TypeError is set to give the message
    // below its text. A str that failed to encode already has its own exception.
    if (!PyErr_Occurred()) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyString'", Py_TYPE(dumped)->tp_name);
    }
    return fmt::format("Failed to extract json string: {}", take_exception_text());
  }
  std::string text(data, static_cast<size_t>(size));
  try {
    refuse_wide_integers(text);
  } catch (const Raised&) {
    return fmt::format("Failed to serialize result: {}", take_exception_text());
  }
  try {
    return parse_json(text).to_value();
  } catch (const JsonReadError& e) {
    return fmt::format("Failed to parse json: {}", e.what());
  }
}

// Runs on a blocking-pool thread that does not hold the interpreter lock. The failure text is set
// first because the lambda may not run at all.
WorkOutcome run_work_item(const PythonRef& callable) {
  // Once the interpreter is shutting down the item fails instead.
  WorkOutcome outcome = std::string("Python callable failed: the interpreter is shutting down");
  with_gil_unless_exiting([&] { outcome = call_work_item(callable); });
  return outcome;
}

// The hook function's reply to `event`. Call with the lock held.
HookResponse call_hook(const PythonRef& callable, const OrderedJson& event) {
  Ref dict;
  try {
    dict = json_to_py(event);
  } catch (const Raised&) {
    log::warn("Python hook handler failed: {}", take_exception_text());
    return {};
  }
  PyObject* reply = call_python([&] { return PyObject_CallOneArg(callable.get(), dict.get()); });
  if (!reply) {
    // The run goes on as if the hook had said continue; the failure is worth a line.
    log::warn("Python hook handler raised: {}", take_exception_text());
    return {};
  }
  // Keeps the reply alive while the parser reads borrowed values out of its dict.
  Ref reply_ref = Ref::steal(reply);
  HookResponse response = parse_py_hook_response(reply);
  if (PyErr_Occurred()) {
    log::warn("Python hook handler reply unreadable: {}", take_exception_text());
    return {};
  }
  return response;
}

// The slash command's output for `args`. Call with the lock held.
CommandOutput call_slash_command(const PythonRef& handler, const std::string& args, const OrderedJson& fields) {
  try {
    Ref context = json_to_py(fields);
    // With "replace", bytes that are not valid UTF-8 become U+FFFD, so the handler still gets its
    // argument.
    Ref arg_text = Ref::steal(PyUnicode_DecodeUTF8(args.data(), static_cast<Py_ssize_t>(args.size()), "replace"));
    Ref reply = Ref::steal(call_python(
        [&] { return PyObject_CallFunctionObjArgs(handler.get(), arg_text.get(), context.get(), nullptr); }));
    // Raised as a Python exception so that a wrong return type shares the path of a handler that
    // raises: returning 3 gives "Command error: TypeError: 'int' object cannot be converted to
    // 'PyString'".
    if (!PyUnicode_Check(reply.get())) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyString'", Py_TYPE(reply.get())->tp_name);
      throw Raised{};
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(reply.get(), &size);
    if (!data) throw Raised{};
    return CommandOutput::plain(std::string(data, static_cast<size_t>(size)));
  } catch (const Raised&) {
    return CommandOutput::plain(fmt::format("Command error: {}", take_exception_text()));
  }
}

}  // namespace

// Fetching clears the pending exception and passes its references to this function, which the
// `Ref`s release on return. Normalizing makes the value a real exception instance before `str` is
// applied, so `ValueError("bad")` gives "ValueError: bad".
std::string take_exception_text() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return "unknown error";
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref type_ref = Ref::steal(type);
  Ref value_ref = value ? Ref::steal(value) : Ref();
  Ref traceback_ref = traceback ? Ref::steal(traceback) : Ref();
  std::string text = qualified_name(type);
  if (value) text += ": " + text_of(value);
  return text;
}

// Starts from a default response and changes it only for a dict whose "action" is one of three
// known words, so a misspelt action means continue. Keys that do not belong to the action are
// ignored: `{"action": "retry", "delay_ms": 250}` gives Retry with 250, while a "reason" beside
// "skip" is not read.
HookResponse parse_py_hook_response(PyObject* reply) {
  HookResponse response;
  if (!reply || reply == Py_None || !PyDict_Check(reply)) return response;
  auto action = action_of(reply);
  if (!action) return response;
  if (*action == "skip") {
    response.action = HookAction::Skip;
  } else if (*action == "block") {
    response.action = HookAction::Block;
    response.reason = block_reason(reply);
  } else if (*action == "retry") {
    response.action = HookAction::Retry;
    response.retry_delay_ms = retry_delay(reply);
  }
  return response;
}

// The event becomes JSON before the lock is taken, so the lock is held only for the Python part.
// If that conversion throws, the hook function is not called and the default response is returned
// without a log line.
HookResponse PythonCallbackHandler::handle(const HookEvent& event) {
  OrderedJson json_event;
  try {
    to_json(json_event, event);
  } catch (const std::exception&) {
    return {};
  }
  // A hook firing while the interpreter shuts down lets the action go on.
  HookResponse response;
  with_gil_unless_exiting([&] { response = call_hook(callable_, json_event); });
  return response;
}

boost::asio::awaitable<Json> PythonCommand::execute() {
  // The job carries its own reference to the callable, so the pool thread does not reach back into
  // this command.
  PythonRef callable = callable_;
  auto job = [callable = std::move(callable)] { return run_work_item(callable); };
  WorkOutcome outcome;
  // Python failures come back as text inside the outcome; an exception caught here escaped the job
  // or came from the pool itself.
  try {
    outcome = co_await runtime::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    throw Error(fmt::format("Task join error: {}", e.what()));
  }
  if (auto* failure = std::get_if<std::string>(&outcome)) throw Error(std::move(*failure));
  co_return std::move(std::get<Json>(outcome));
}

// The context fields are gathered before the lock is taken; only their conversion to a dict and
// the handler call happen under it.
CommandOutput PySlashCommand::execute(const std::string& args, const CommandContext& ctx) const {
  OrderedJson fields = context_fields_json(ctx);
  CommandOutput output = CommandOutput::plain("Command error: the interpreter is shutting down");
  with_gil_unless_exiting([&] { output = call_slash_command(handler_, args, fields); });
  return output;
}

}  // namespace uruz::py
