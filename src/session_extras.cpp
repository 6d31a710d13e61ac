// The Session methods that act on the session without the model: direct tool
// calls and their shortcuts, the team run, agent directories and tool names; and
// the ones that extend it: hooks, slash commands and scheduled prompts.
//
// Locking: the tool calls and the team run wait on the runtime with the
// interpreter lock released. The other methods are short, but each engine call
// they make takes an engine lock (hook maps, command table, scheduler table, agent
// and tool registries), and those locks are taken with the interpreter lock given
// up: an engine thread that holds one of them may be waiting for the interpreter
// lock (dropping a Python callable it replaced), and a Python callback called by
// the engine may come back into these methods on its own session. None of them
// waits on the runtime, so they work from inside a hook or a slash command too.
#include "session.hpp"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "callbacks.hpp"
#include "commands/command_registry.hpp"
#include "error.hpp"
#include "hooks/engine.hpp"
#include "py/args.hpp"
#include "py/blocking.hpp"
#include "py/convert.hpp"
#include "py/gil.hpp"
#include "py/json_bridge.hpp"
#include "py/python_ref.hpp"
#include "py/type_builder.hpp"
#include "results.hpp"
#include "scheduler/cron_scheduler.hpp"
#include "session/agent_session.hpp"

namespace uruz::py {

namespace {

// An engine error as RuntimeError with its own text ("command_registry lock
// poisoned", not the variant's display).
template <class F>
auto engine_call(F fn) -> std::invoke_result_t<F> {
  // The try block encloses without_gil instead of sitting inside fn, because raise sets a Python
  // error and so needs the interpreter lock, which is held again once the exception has left
  // without_gil.
  try {
    return without_gil(std::move(fn));
  } catch (const CodeError& e) {
    raise(PyExc_RuntimeError, e.text());
  }
}

Ref none() { return Ref::borrow(Py_None); }

// The one str argument `arg` of a method that takes nothing else.
std::string str_argument(const char* function, const char* arg, PyObject* args, PyObject* kwargs) {
  // This signature cannot be static constexpr like the others, since the function and argument
  // names differ from caller to caller. The same arg serves as the keyword name and as the name in
  // a conversion error.
  Signature<1> sig{function, {arg}, 1};
  auto [value] = sig.parse(args, kwargs);
  return extract<std::string>(value, arg);
}

// The exit code is carried over as data and never tested, so a tool that ran and failed still
// comes back as an ordinary ToolResult.
Ref tool_result(ToolCallResult result) {
  return make_object(PyToolResult{std::move(result.name), std::move(result.output), result.exit_code});
}

// ---- direct tools, team run, agent directories ----

PyObject* tool(PyObject* self, PyObject* args, PyObject* kwargs) {
  // All Python values are turned into engine values first and the wait comes last: block_on gives
  // up the interpreter lock, and args_arg must not be read without it. A later change to the
  // caller's dict therefore does not reach the running tool.
  return guard([&] {
    static constexpr Signature<2> kSig{"tool", {"name", "args"}, 2};
    auto [name_arg, args_arg] = kSig.parse(args, kwargs);
    auto name = extract<std::string>(name_arg, "name");
    if (!PyDict_Check(args_arg)) conversion_error("args", args_arg, "PyDict");
    Json value;
    // A dict can still hold something JSON has no form for; that becomes a ValueError, while an
    // argument that is no dict at all was already refused above with a conversion error.
    try {
      value = py_dict_to_json(args_arg);
    } catch (const JsonReadError& e) {
      raise(PyExc_ValueError, fmt::format("Invalid JSON args: {}", e.what()));
    }
    // The plain auto matters: session_of returns a reference into the Python object, and auto
    // makes a counted copy of it. With auto& the pointer could be emptied by session_clear while
    // block_on waits.
    auto session = session_of(self);
    // The format string is for errors of the call itself, with the error's text put in place of
    // the braces. It plays no part when the tool reports failure through its exit code.
    return tool_result(block_on(session->tool(std::move(name), std::move(value)), "Tool execution failed: {}"));
  });
}

PyObject* run_team(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<5> kSig{
        "run_team", {"goal", "lead_agent", "worker_agent", "reviewer_agent", "max_steps"}, 1};
    auto a = kSig.parse(args, kwargs);
    // Only an absent argument, which is a null pointer, becomes "general". An explicit None is a
    // real object and goes to extract like any other value.
    auto agent_type = [](PyObject* value, const char* arg) {
      return value ? extract<std::string>(value, arg) : std::string("general");
    };
    Json team = Json::object();
    team["goal"] = extract<std::string>(a[0], "goal");
    team["lead_agent"] = agent_type(a[1], "lead_agent");
    team["worker_agent"] = agent_type(a[2], "worker_agent");
    team["reviewer_agent"] = agent_type(a[3], "reviewer_agent");
    // Absent and None end alike: the first is a null pointer and the second an empty optional, and
    // both leave the key out of the JSON. So run_team("fix it", max_steps=5) sends goal, three
    // times "general" and max_steps 5, while max_steps=None sends only the first four keys.
    if (a[4]) {
      if (auto max_steps = extract<std::optional<uint64_t>>(a[4], "max_steps")) team["max_steps"] = *max_steps;
    }
    auto session = session_of(self);
    // Goes through the same session call as the tool method, so the result has the same shape;
    // only the error prefix differs.
    return tool_result(block_on(session->tool("run_team", std::move(team)), "run_team failed: {}"));
  });
}

// The shortcuts: one str argument, the tool's output whatever its exit code.
template <auto Operation>
PyObject* shortcut(const char* function, const char* arg, PyObject* self, PyObject* args, PyObject* kwargs) {
  // The session method is a template argument, so one body serves four Python methods. The bare
  // "{}" passes an error's text on with no prefix, and the result is the output alone, so a caller
  // who needs the exit code has to use the tool method.
  return guard([&] {
    auto text = str_argument(function, arg, args, kwargs);
    auto session = session_of(self);
    return to_py(block_on((session.get()->*Operation)(std::move(text)), "{}"));
  });
}

// The method table needs a plain function with the three-argument Python signature, which the
// template with its two extra name arguments is not; hence this thin wrapper and the three after
// it.
PyObject* read_file(PyObject* self, PyObject* args, PyObject* kwargs) {
  return shortcut<&AgentSession::read_file>("read_file", "path", self, args, kwargs);
}

PyObject* bash(PyObject* self, PyObject* args, PyObject* kwargs) {
  return shortcut<&AgentSession::bash>("bash", "command", self, args, kwargs);
}

PyObject* glob(PyObject* self, PyObject* args, PyObject* kwargs) {
  return shortcut<&AgentSession::glob>("glob", "pattern", self, args, kwargs);
}

PyObject* grep(PyObject* self, PyObject* args, PyObject* kwargs) {
  return shortcut<&AgentSession::grep>("grep", "pattern", self, args, kwargs);
}

PyObject* register_agent_dir(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    auto path = str_argument("register_agent_dir", "path", args, kwargs);
    auto session = session_of(self);
    // The lambda may capture path and session by reference because it runs to its end before
    // without_gil returns. The count is widened to a fixed 64-bit type so that its conversion does
    // not depend on the engine's own count type.
    uint64_t count = without_gil([&] { return static_cast<uint64_t>(session->register_agent_dir(path)); });
    return to_py(count);
  });
}

PyObject* tool_names(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("tool_names", args, kwargs);
    auto session = session_of(self);
    // The names are fetched with the interpreter lock released, but to_py runs after it is held
    // again, because it creates Python objects. The same split is used by the other methods that
    // return engine data.
    return to_py(without_gil([&] { return session->tool_names(); }));
  });
}

// ---- hooks ----

// Conversions of the values inside a matcher or config dict. Their errors carry
// the conversion's own text, without an argument name.

[[noreturn]] void cannot_convert(PyObject* value, const char* target) {
  // The target is the wording for the message, not a type that is looked up: a matcher of {"tool":
  // 5} gives "'int' object cannot be converted to 'PyString'".
  raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to '{}'", type_name(value), target));
}

[[noreturn]] void out_of_range() { raise(PyExc_OverflowError, "out of range integral type conversion attempted"); }

// The length is taken along with the data so that a string with a zero character inside is kept
// whole. The buffer belongs to the Python str, so its bytes are copied out. A null means that
// Python has already set an error, for example for a lone surrogate, and Raised passes it on
// without replacing it.
std::string dict_str(PyObject* value) {
  if (!PyUnicode_Check(value)) cannot_convert(value, "PyString");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (!data) throw Raised{};
  return std::string(data, static_cast<size_t>(size));
}

bool dict_bool(PyObject* value) {
  // Only True and False pass; the integers 0 and 1 are refused. As both are single objects,
  // comparing pointers is enough to read the value.
  if (!PyBool_Check(value)) cannot_convert(value, "PyBool");
  return value == Py_True;
}

long long dict_int(PyObject* value) {
  // Python's bool is a subclass of int, so True passes this check and reads as 1.
  if (!PyLong_Check(value)) {
    raise(PyExc_TypeError, fmt::format("'{}' object cannot be interpreted as an integer", type_name(value)));
  }
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
  // -1 is both a valid value and the failure mark, so it counts as failure only when an error is
  // set. A number too large for long long sets no error, only the overflow flag, and so needs its
  // own check.
  if (n == -1 && PyErr_Occurred()) throw Raised{};
  if (overflow != 0) out_of_range();
  return n;
}

template <class T>
T dict_integer(PyObject* value) {
  // uint64_t has its own branch because its upper half does not fit long long: 9223372036854775808
  // would be refused by dict_int although the field can hold it.
  if constexpr (std::is_same_v<T, uint64_t>) {
    if (!PyLong_Check(value)) dict_int(value);  // raises the TypeError
    // A negative or too large number makes Python set its own OverflowError, which is passed on.
    // The largest value, 18446744073709551615, equals the failure mark, so the error state decides
    // here too.
    unsigned long long n = PyLong_AsUnsignedLongLong(value);
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw Raised{};
    return n;
  } else {
    long long n = dict_int(value);
    // The limits are cast to long long so that the comparison stays signed. For uint32_t, -1 is
    // below 0 and is refused instead of wrapping to 4294967295, and 4294967296 is refused as one
    // too many. This holds only for types whose whole range fits long long.
    if (n < static_cast<long long>(std::numeric_limits<T>::min()) ||
        n > static_cast<long long>(std::numeric_limits<T>::max())) {
      out_of_range();
    }
    return static_cast<T>(n);
  }
}

// The dict argument `arg`, or null for None or absent; TypeError naming it otherwise.
PyObject* optional_dict(PyObject* value, const char* arg) {
  // The result is borrowed from the call's arguments and must not be kept beyond the call. An
  // empty dict is not null, so it still leads to a matcher or config being set, one with all
  // fields at their defaults.
  if (!value || value == Py_None) return nullptr;
  if (!PyDict_Check(value)) conversion_error(arg, value, "PyDict");
  return value;
}

// Reads `key` of `dict` into `out` with `read` when the key is present.
template <class T, class Read>
void read_key(PyObject* dict, const char* key, T& out, Read read) {
  // The value is a borrowed reference. A missing key leaves the default in out, whereas a key
  // present with None goes to read, which refuses it. Keys that nobody asks for are ignored, so a
  // misspelt one has no effect and raises nothing.
  PyObject* value = PyDict_GetItemString(dict, key);
  if (value) out = read(value);
}

std::optional<HookEventType> hook_event_type(const std::string& text) {
  // Tries each enumerator from 0 up to OnError and compares its name exactly, so case matters.
  // This needs the enumerators to be consecutive and OnError to be the last; one added after it
  // would never be found.
  for (int i = 0; i <= static_cast<int>(HookEventType::OnError); ++i) {
    auto type = static_cast<HookEventType>(i);
    if (hook_event_type_name(type) == text) return type;
  }
  return std::nullopt;
}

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
  // The template argument sets the accepted range and must match the field's type: priority may be
  // negative, while max_retries of -1 raises OverflowError. With {"priority": 5} the other three
  // fields keep the defaults of HookConfig.
  read_key(dict, "priority", config.priority, dict_integer<int32_t>);
  read_key(dict, "timeout_ms", config.timeout_ms, dict_integer<uint64_t>);
  read_key(dict, "async_execution", config.async_execution, dict_bool);
  read_key(dict, "max_retries", config.max_retries, dict_integer<uint32_t>);
  return config;
}

PyObject* register_hook(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<5> kSig{
        "register_hook", {"hook_id", "event_type", "matcher", "config", "handler"}, 2};
    auto a = kSig.parse(args, kwargs);
    auto hook_id = extract<std::string>(a[0], "hook_id");
    auto event_text = extract<std::string>(a[1], "event_type");
    // Absent and None both become null for matcher, config and handler, so the steps below need
    // only one test each. Arguments are converted and checked before the session is touched, so a
    // bad one registers nothing.
    PyObject* matcher = optional_dict(a[2], "matcher");
    PyObject* config = optional_dict(a[3], "config");
    PyObject* handler = a[4] == Py_None ? nullptr : a[4];

    auto event_type = hook_event_type(event_text);
    if (!event_type) {
      // The list of names is written out by hand and also stands in the method's doc text; a new
      // event type has to be added in both places.
      raise(PyExc_ValueError,
            fmt::format("Invalid hook event type: '{}'. Expected one of: pre_tool_use, post_tool_use, generate_start, "
                        "generate_end, session_start, session_end, skill_load, skill_unload, pre_prompt, "
                        "post_response, on_error",
                        event_text));
    }
    Hook hook(hook_id, *event_type);
    if (matcher) hook = std::move(hook).with_matcher(read_matcher(matcher));
    if (config) hook = std::move(hook).with_config(read_config(config));
    HookHandlerPtr python_handler;
    // The PythonRef is created here, before the lock is released, because taking a reference to a
    // Python object needs the interpreter lock. Without a handler the pointer stays null and only
    // the hook itself is registered.
    if (handler) python_handler = std::make_shared<PythonCallbackHandler>(PythonRef(handler));

    auto session = session_of(self);
    // The hook and its handler are two engine calls made within one release of the lock, the hook
    // first. hook_id was copied into the Hook, not moved, because the second call needs it as the
    // key.
    without_gil([&] {
      session->register_hook(std::move(hook));
      if (python_handler) session->register_hook_handler(hook_id, std::move(python_handler));
    });
    return none();
  });
}

PyObject* unregister_hook(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    auto hook_id = str_argument("unregister_hook", "hook_id", args, kwargs);
    auto session = session_of(self);
    // The handler goes first, so no moment arises in which this call has removed the hook but left
    // its handler filed. The answer depends on the hook alone: it is True when unregister_hook
    // gives back a removed hook, whether or not there was a handler.
    bool removed = without_gil([&] {
      session->unregister_hook_handler(hook_id);
      return session->unregister_hook(hook_id).has_value();
    });
    return to_py(removed);
  });
}

PyObject* hook_count(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("hook_count", args, kwargs);
    auto session = session_of(self);
    return to_py(static_cast<uint64_t>(without_gil([&] { return session->hook_count(); })));
  });
}

// ---- slash commands ----

PyObject* list_commands(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("list_commands", args, kwargs);
    auto session = session_of(self);
    // Fetches a copy of the listings with the lock released; building the Python list waits until
    // it is held again. The local session keeps the registry's owner alive during the call.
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
    // The command object takes its Python reference while the lock is still held. It is then moved
    // to the engine, which keeps the handler alive for as long as it keeps the command.
    auto command = std::make_shared<PySlashCommand>(std::move(name), std::move(description), PythonRef(handler_arg));
    auto session = session_of(self);
    // Uses engine_call, not without_gil alone, so that a CodeError from the registration reaches
    // Python as a RuntimeError with the engine's own text.
    engine_call([&] { session->register_command(std::move(command)); });
    return none();
  });
}

// ---- scheduled prompts ----

PyObject* schedule_task(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<2> kSig{"schedule_task", {"prompt", "interval_secs"}, 2};
    auto [prompt_arg, interval_arg] = kSig.parse(args, kwargs);
    auto prompt = extract<std::string>(prompt_arg, "prompt");
    auto interval = extract<uint64_t>(interval_arg, "interval_secs");
    // The scheduler is looked up while the lock is held, since session_of reads the Python object
    // and may raise; only the call on the scheduler runs without the lock.
    auto scheduler = session_of(self)->parts().cron_scheduler;
    std::string id;
    try {
      // The prompt is moved in, as it is not used again. A refusal by the scheduler arrives as
      // SchedulerError and is translated outside without_gil, where setting a Python error is
      // allowed.
      id = without_gil([&] { return scheduler->create_task(std::move(prompt), Interval(interval), true); });
    } catch (const SchedulerError& e) {
      raise(PyExc_RuntimeError, e.what());
    }
    return to_py(id);
  });
}

PyObject* list_scheduled_tasks(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("list_scheduled_tasks", args, kwargs);
    auto scheduler = session_of(self)->parts().cron_scheduler;
    // The tasks are a snapshot: one that fires or is cancelled after this call does not change the
    // list being built.
    auto tasks = without_gil([&] { return scheduler->list_tasks(); });
    OrderedJson list = OrderedJson::array();
    for (const auto& task : tasks) list.push_back(to_json(task));
    return json_to_py(list);
  });
}

PyObject* cancel_scheduled_task(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    auto task_id = str_argument("cancel_scheduled_task", "task_id", args, kwargs);
    auto scheduler = session_of(self)->parts().cron_scheduler;
    return to_py(without_gil([&] { return scheduler->cancel_task(task_id); }));
  });
}

// ---- docs ----

constexpr const char* kToolDoc =
    "Execute a tool by name, bypassing the LLM.\n\n"
    "Args:\n"
    "    name: The tool's name (\"read\", \"bash\", \"grep\", ...).\n"
    "    args: The tool's arguments as a dict.\n\n"
    "Returns a ToolResult; a tool that fails or does not exist gives exit code 1\n"
    "and its failure text as output, not an exception.";

// The default "general" is stated here, in the method's signature text and in the agent_type
// lambda of run_team. Only the lambda has an effect; the other two must follow it.
constexpr const char* kRunTeamDoc =
    "Run a goal through the built-in `run_team` tool.\n\n"
    "A Lead, Workers and a Reviewer run as child sub-agents: the Lead splits the\n"
    "goal into tasks, the Workers run them concurrently, and the Reviewer approves\n"
    "or rejects each result; rejected tasks are retried.\n\n"
    "This is a typed shortcut for ``tool(\"run_team\", {...})``.\n\n"
    "Args:\n"
    "    goal: What the team is to achieve.\n"
    "    lead_agent: Agent type of the Lead (default \"general\").\n"
    "    worker_agent: Agent type of the Workers (default \"general\").\n"
    "    reviewer_agent: Agent type of the Reviewer (default \"general\").\n"
    "    max_steps: Step limit of the team run, or None.\n\n"
    "Returns a ToolResult whose ``output`` holds the formatted team-run summary.";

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

// The keys named here are those that read_matcher and read_config look up. The defaults are those
// of HookConfig, since read_config writes only the keys it finds, so a change there has to be
// repeated in this text.
constexpr const char* kRegisterHookDoc =
    "Register a hook for lifecycle event interception.\n\n"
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

// The dict keys come from to_json for a listing, so this text and that function have to agree; the
// text for scheduled tasks depends on to_json for a task in the same way.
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

// The one-second minimum is not applied in schedule_task, which hands the number to create_task as
// given.
constexpr const char* kScheduleTaskDoc =
    "Schedule a recurring prompt to fire at a given interval.\n\n"
    "The programmatic form of \"/loop\", with the interval in seconds (1 at the\n"
    "least). The prompt runs after a `send` call once it is due.\n\n"
    "Returns the 8-character hexadecimal task id.";

constexpr const char* kListScheduledTasksDoc =
    "List all active scheduled tasks for this session.\n\n"
    "Each entry is a dict with \"id\", \"prompt\", \"interval_secs\", \"recurring\",\n"
    "\"fire_count\" and \"next_fire_in_secs\".";

constexpr const char* kCancelScheduledTaskDoc =
    "Cancel a scheduled task by ID.\n\n"
    "Returns True if the task was found and cancelled.";

}  // namespace

// SessionMethod holds bare pointers, so the strings must live as long as the program, as literals
// do. The defaults in the signature texts are for display; parsing follows the Signature in each
// method. That Signature, or the shortcut's arguments, also repeats the method name for error
// messages, so a rename must be made in both places.
std::vector<SessionMethod> session_extra_methods() {
  return {
      {"tool", tool, "($self, name, args)", kToolDoc},
      {"run_team", run_team,
       "($self, goal, lead_agent=\"general\", worker_agent=\"general\", reviewer_agent=\"general\", max_steps=None)",
       kRunTeamDoc},
      {"read_file", read_file, "($self, path)", "Read a file from the workspace."},
      {"bash", bash, "($self, command)", "Execute a bash command in the workspace."},
      {"glob", glob, "($self, pattern)", "Search for files matching a glob pattern."},
      {"grep", grep, "($self, pattern)", "Search file contents with a regex pattern."},
      {"register_agent_dir", register_agent_dir, "($self, path)", kRegisterAgentDirDoc},
      {"tool_names", tool_names, "($self)", kToolNamesDoc},
      {"register_hook", register_hook, "($self, hook_id, event_type, matcher=None, config=None, handler=None)",
       kRegisterHookDoc},
      {"unregister_hook", unregister_hook, "($self, hook_id)", kUnregisterHookDoc},
      {"hook_count", hook_count, "($self)", "Get the number of registered hooks."},
      {"list_commands", list_commands, "($self)", kListCommandsDoc},
      {"register_command", register_command, "($self, name, description, handler)", kRegisterCommandDoc},
      {"schedule_task", schedule_task, "($self, prompt, interval_secs)", kScheduleTaskDoc},
      {"list_scheduled_tasks", list_scheduled_tasks, "($self)", kListScheduledTasksDoc},
      {"cancel_scheduled_task", cancel_scheduled_task, "($self, task_id)", kCancelScheduledTaskDoc},
  };
}

}  // namespace uruz::py
