// The Session methods for hooks: registering one (with its matcher and config
// read from dicts and an optional Python handler), unregistering and counting.
// Locking: as session.hpp says for the method groups.
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "callbacks.hpp"
#include "hooks/engine.hpp"
#include "py/args.hpp"
#include "py/blocking.hpp"
#include "py/convert.hpp"
#include "py/python_ref.hpp"
#include "py/type_builder.hpp"
#include "session.hpp"
#include "session/agent_session.hpp"

namespace uruz::py {

namespace {

// Conversions of the values inside a matcher or config dict. Their errors carry
// the conversion's own text, without an argument name.

[[noreturn]] void cannot_convert(PyObject* value, const char* target) {
  // This must leave by a throw, as the function is [[noreturn]]: dict_str and dict_bool go on
  // after the call as if the type check had passed.
  raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to '{}'", type_name(value), target));
}

// Shared by dict_int, for values beyond 64 bits, and by dict_integer, for values beyond a narrower
// type, so a caller sees the same OverflowError for both.
[[noreturn]] void out_of_range() { raise(PyExc_OverflowError, "out of range integral type conversion attempted"); }

// Reads a str value into an owned UTF-8 string. Subclasses of str pass the check; bytes and None
// do not.
std::string dict_str(PyObject* value) {
  if (!PyUnicode_Check(value)) cannot_convert(value, "PyString");
  Py_ssize_t size = 0;
  // The buffer belongs to the str object, hence the copy below. Passing the size keeps text after
  // an embedded NUL. A null result, as for a lone surrogate that UTF-8 cannot hold, comes with the
  // Python exception already set, so Raised adds none.
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (!data) throw Raised{};
  return std::string(data, static_cast<size_t>(size));
}

// Accepts True and False alone: the ints 1 and 0 are refused, and no truth test is made. Both are
// singletons, so comparing the pointer with Py_True is enough.
bool dict_bool(PyObject* value) {
  if (!PyBool_Check(value)) cannot_convert(value, "PyBool");
  return value == Py_True;
}

// Reads an int that fits 64 signed bits. Since bool is a subclass of int in Python, True passes
// here as 1 and False as 0.
long long dict_int(PyObject* value) {
  if (!PyLong_Check(value)) {
    raise(PyExc_TypeError, fmt::format("'{}' object cannot be interpreted as an integer", type_name(value)));
  }
  int overflow = 0;
  // A result of -1 has three meanings: the number -1 itself, an error with an exception set, or a
  // value out of range, which sets only `overflow`. The two tests below tell them apart, and the
  // last case needs its own raise.
  long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (n == -1 && PyErr_Occurred()) throw Raised{};
  if (overflow != 0) out_of_range();
  return n;
}

template <class T>
T dict_integer(PyObject* value) {
  // uint64_t has its own branch because its upper half does not fit in long long: 2^63 is a valid
  // timeout_ms but would overflow in dict_int.
  if constexpr (std::is_same_v<T, uint64_t>) {
    if (!PyLong_Check(value)) dict_int(value);  // raises the TypeError
    unsigned long long n = PyLong_AsUnsignedLongLong(value);
    // The largest value, 2^64 - 1, equals the error marker, so the marker counts as a failure only
    // with an exception set. Python itself raises OverflowError for negative or larger numbers.
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw Raised{};
    return n;
  } else {
    long long n = dict_int(value);
    // The comparison is made in long long, which holds both limits of the narrower types used
    // here. For int32_t, 2147483647 passes and 2147483648 raises; for uint32_t, -1 raises instead
    // of wrapping to 4294967295.
    if (n < static_cast<long long>(std::numeric_limits<T>::min()) ||
        n > static_cast<long long>(std::numeric_limits<T>::max())) {
      out_of_range();
    }
    return static_cast<T>(n);
  }
}

// The dict argument `arg`, or null for None or absent; TypeError naming it otherwise.
PyObject* optional_dict(PyObject* value, const char* arg) {
  // The result is a borrowed pointer to the caller's argument, valid for the length of the call.
  // An empty dict is not null, so it still goes through the readers and leaves their defaults in
  // place.
  if (!value || value == Py_None) return nullptr;
  if (!PyDict_Check(value)) conversion_error(arg, value, "PyDict");
  return value;
}

// Reads `key` of `dict` into `out` with `read` when the key is present.
template <class T, class Read>
void read_key(PyObject* dict, const char* key, T& out, Read read) {
  // The value is borrowed, so nothing is released here. A missing key keeps the default in `out`,
  // but a key present with None goes to `read`: {"tool": None} raises a TypeError and does not
  // mean "no filter".
  PyObject* value = PyDict_GetItemString(dict, key);
  if (value) out = read(value);
}

std::optional<HookEventType> hook_event_type(const std::string& text) {
  // The walk relies on the enumerators running without gaps from 0 to OnError as the last; one
  // added after OnError would not be found. The match is exact, including case.
  for (int i = 0; i <= static_cast<int>(HookEventType::OnError); ++i) {
    auto type = static_cast<HookEventType>(i);
    if (hook_event_type_name(type) == text) return type;
  }
  return std::nullopt;
}

// Keys other than these five are ignored without an error, so a misspelt filter leaves its field
// at the default and does not narrow the hook.
HookMatcher read_matcher(PyObject* dict) {
  HookMatcher matcher;
  read_key(dict, "tool", matcher.tool, dict_str);
  read_key(dict, "path_pattern", matcher.path_pattern, dict_str);
  read_key(dict, "command_pattern", matcher.command_pattern, dict_str);
  read_key(dict, "session_id", matcher.session_id, dict_str);
  read_key(dict, "skill", matcher.skill, dict_str);
  return matcher;
}

HookConfig read_config(PyObject* dict) {
  HookConfig config;
  // A negative priority is allowed, while a negative timeout_ms or max_retries raises
  // OverflowError through its unsigned type.
  read_key(dict, "priority", config.priority, dict_integer<int32_t>);
  read_key(dict, "timeout_ms", config.timeout_ms, dict_integer<uint64_t>);
  read_key(dict, "async_execution", config.async_execution, dict_bool);
  read_key(dict, "max_retries", config.max_retries, dict_integer<uint32_t>);
  return config;
}

PyObject* register_hook(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<5> kSig{"register_hook", {"hook_id", "event_type", "matcher", "config", "handler"}, 2};
    auto a = kSig.parse(args, kwargs);
    auto hook_id = extract<std::string>(a[0], "hook_id");
    auto event_text = extract<std::string>(a[1], "event_type");
    PyObject* matcher = optional_dict(a[2], "matcher");
    PyObject* config = optional_dict(a[3], "config");
    // None and an absent argument both become null, so the code below has a single test for "no
    // handler".
    PyObject* handler = a[4] == Py_None ? nullptr : a[4];

    auto event_type = hook_event_type(event_text);
    if (!event_type) {
      raise(PyExc_ValueError,
            fmt::format("Invalid hook event type: '{}'. Expected one of: pre_tool_use, post_tool_use, generate_start, "
                        "generate_end, session_start, session_end, skill_load, skill_unload, pre_prompt, "
                        "post_response, on_error",
                        event_text));
    }
    // The hook is completed before the session is touched, so a wrong value in either dict raises
    // with nothing registered.
    Hook hook(hook_id, *event_type);
    if (matcher) hook = std::move(hook).with_matcher(read_matcher(matcher));
    if (config) hook = std::move(hook).with_config(read_config(config));
    HookHandlerPtr python_handler;
    if (handler) python_handler = std::make_shared<PythonCallbackHandler>(PythonRef(handler));
    // Taken before python_handler is moved into the session, since a moved-from pointer would give
    // an empty one. Being weak, it does not prolong the handler's life and expires with the last
    // owner.
    std::weak_ptr<const void> holder = python_handler;

    auto session = session_of(self);
    // The session calls run with the interpreter lock released, so the lambda must not touch
    // Python objects. hook_id is copied or read here but not moved, because the map entry below
    // needs it.
    without_gil([&] {
      session->register_hook(std::move(hook));
      if (python_handler) session->register_hook_handler(hook_id, std::move(python_handler));
    });
    // Written after the lock is held again, as `hooks` lives in the Python object. An entry is
    // made only for a hook with a handler.
    if (handler) native<PySession>(self).hooks[hook_id] = {std::move(holder), handler};
    return Ref::borrow(Py_None);
  });
}

PyObject* unregister_hook(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    auto hook_id = str_argument("unregister_hook", "hook_id", args, kwargs);
    auto session = session_of(self);
    // The handler goes first, then the hook. The result depends on the hook alone: an id that was
    // not registered gives False.
    bool removed = without_gil([&] {
      session->unregister_hook_handler(hook_id);
      return session->unregister_hook(hook_id).has_value();
    });
    // Erasing an absent key does nothing, so this also serves hooks registered without a handler
    // and unknown ids.
    native<PySession>(self).hooks.erase(hook_id);
    return to_py(removed);
  });
}

PyObject* hook_count(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("hook_count", args, kwargs);
    auto session = session_of(self);
    // Only the count is taken without the interpreter lock; to_py makes a Python object and so
    // runs after the lock is back.
    return to_py(static_cast<uint64_t>(without_gil([&] { return session->hook_count(); })));
  });
}

// The event names here are repeated in the ValueError text of register_hook and must match
// hook_event_type_name. The defaults are text only: read_config takes the real ones from
// HookConfig, so a change there needs one here.
constexpr const char* kRegisterHookDoc =
    "Register a hook for lifecycle event interception.\n\n"
    "Hooks registered on a session also apply to the sub-agents started by\n"
    "its ``task`` tool and to the runs of its ``Skill`` tool.\n\n"
    "Args:\n"
    "    hook_id: Unique id of the hook; a hook of the same id is replaced.\n"
    "    event_type: One of pre_tool_use, post_tool_use, generate_start,\n"
    "        generate_end, session_start, session_end, skill_load, skill_unload,\n"
    "        pre_prompt, post_response, on_error.\n"
    "    matcher: Optional dict of filters, each a str: \"tool\", \"path_pattern\",\n"
    "        \"command_pattern\", \"session_id\", \"skill\".\n"
    "    config: Optional dict: \"priority\" (int, default 100), \"timeout_ms\"\n"
    "        (int, default 30000), \"async_execution\" (bool, default False),\n"
    "        \"max_retries\" (int, default 0).\n"
    "    handler: Optional callable ``(event: dict) -> dict | None``. Returning\n"
    "        ``{\"action\": \"block\", \"reason\": \"...\"}`` cancels the operation,\n"
    "        ``{\"action\": \"skip\"}`` skips the remaining hooks, and None or\n"
    "        ``{\"action\": \"continue\"}`` lets it proceed.";

constexpr const char* kUnregisterHookDoc =
    "Unregister a hook by ID.\n\n"
    "Returns True if the hook was found and removed, False otherwise.";

}  // namespace

// The defaults in the signature strings are text as well. What an omitted argument does is decided
// in register_hook, by its tests for null and None.
std::vector<SessionMethod> session_hook_methods() {
  return {
      {"register_hook", register_hook, "($self, hook_id, event_type, matcher=None, config=None, handler=None)",
       kRegisterHookDoc},
      {"unregister_hook", unregister_hook, "($self, hook_id)", kUnregisterHookDoc},
      {"hook_count", hook_count, "($self)", "Get the number of registered hooks."},
  };
}

}  // namespace uruz::py
