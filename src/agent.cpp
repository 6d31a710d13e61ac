/*
 * Makes the engine's Agent available to Python as a class that is created from a configuration and
 * opens or resumes sessions. The calls convert their arguments first, then pass a coroutine to
 * block_on, which runs it to its end, and wrap what comes back as a Python object. Options travel
 * as an OptionsRequest, which is turned into engine options inside the coroutine, before the agent
 * is asked for a session. The methods run inside guard, so that C++ exceptions do not pass into
 * the interpreter.
 */
#include "agent.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "engine_options.hpp"
#include "error.hpp"
#include "py/args.hpp"
#include "py/blocking.hpp"
#include "py/type_builder.hpp"
#include "runtime/runtime.hpp"
#include "session.hpp"
#include "session/agent.hpp"
#include "session/agent_session.hpp"
#include "subagent/agent_definition.hpp"

namespace uruz::py {

// Registers the definitions directory by directory in the order of the list, on top of what a new
// registry already holds. It reads files and can block, which is why open_session_for_agent runs
// it through spawn_blocking.
std::shared_ptr<AgentRegistry> registry_from_dirs(const std::vector<std::string>& agent_dirs) {
  auto registry = std::make_shared<AgentRegistry>();
  for (const auto& dir : agent_dirs) {
    // The loop keeps the returned vector alive until it ends, so its definitions can be moved out
    // one by one.
    for (auto& definition : load_agents_from_dir(dir)) registry->register_agent(std::move(definition));
  }
  return registry;
}

namespace {

// A copy of the engine agent for a call that gives the lock up.
std::shared_ptr<Agent> agent_of(PyObject* self) { return native<PyAgent>(self).agent; }

// The options argument: a SessionOptions object (TypeError naming the argument otherwise).
const PySessionOptions& options_arg(PyObject* value, const char* arg) {
  // Null stands for an object of another type. conversion_error has to leave by an exception,
  // since the return below dereferences the pointer. The reference returned points into the Python
  // object, so callers read it at once, while they still hold the argument.
  auto* options = native_if<PySessionOptions>(value);
  if (!options) conversion_error(arg, value, "SessionOptions");
  return *options;
}

template <class T>
std::optional<T> optional_arg(PyObject* value, const char* arg) {
  // A null pointer means the argument was left out. A Python None is passed on to extract, which
  // is asked for an optional and can give an empty one.
  if (!value) return std::nullopt;
  return extract<std::optional<T>>(value, arg);
}

// The engine's options for a request, made on the runtime.
asio::awaitable<std::optional<uruz::SessionOptions>> engine_options(std::optional<OptionsRequest> request) {
  // No request stays no options, which the engine can tell apart from options with nothing set.
  if (!request) co_return std::nullopt;
  co_return co_await build_engine_session_options(std::move(*request));
}

// Takes its arguments by value because they must live in the coroutine while it is suspended;
// references could outlive what they point to. The shared pointer keeps the agent alive until the
// session is open. If building the options fails, the agent is not asked for a session.
asio::awaitable<std::shared_ptr<AgentSession>> open_session(std::shared_ptr<Agent> agent, std::string workspace,
                                                            std::optional<OptionsRequest> request) {
  auto options = co_await engine_options(std::move(request));
  co_return co_await agent->session(std::move(workspace), std::move(options));
}

// The request is not optional here, unlike in open_session: the saved session is found through the
// store that the options name.
asio::awaitable<std::shared_ptr<AgentSession>> resume(std::shared_ptr<Agent> agent, std::string session_id,
                                                      OptionsRequest request) {
  auto options = co_await build_engine_session_options(std::move(request));
  co_return co_await agent->resume_session(std::move(session_id), std::move(options));
}

// The definition named `agent_name` in a registry for this call only: the
// built-in definitions, then those of the listed directories, a later one
// replacing a namesake.
AgentDefinition find_definition(const std::vector<std::string>& agent_dirs, const std::string& agent_name) {
  // The registry is a temporary and goes at the end of this statement, so the definition is held
  // by value.
  std::optional<AgentDefinition> definition = registry_from_dirs(agent_dirs)->get(agent_name);
  if (!definition) throw Error(fmt::format("agent '{}' not found", agent_name));
  // The move is spelled out because returning a part of a local object would copy it.
  return std::move(*definition);
}

asio::awaitable<std::shared_ptr<AgentSession>> open_session_for_agent(std::shared_ptr<Agent> agent,
                                                                      std::string workspace, std::string agent_name,
                                                                      std::vector<std::string> agent_dirs,
                                                                      std::optional<OptionsRequest> request) {
  // The lambda owns the list and the name, because it is handed away to run elsewhere and must not
  // depend on this coroutine's parameters.
  auto find = [agent_dirs = std::move(agent_dirs), agent_name = std::move(agent_name)] {
    return find_definition(agent_dirs, agent_name);
  };
  // Reading the directories can block, so it is kept off the threads that run coroutines. An
  // unknown name throws here, before any options are built.
  AgentDefinition definition = co_await runtime::spawn_blocking(std::move(find));
  auto options = co_await engine_options(std::move(request));
  co_return co_await agent->session_for_agent(std::move(workspace), std::move(definition), std::move(options));
}

// A static method, so the first parameter carries no agent and is not used.
PyObject* create(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // The last number is how many arguments must be given; here it is the single one.
    static constexpr Signature<1> kSig{"create", {"config_source"}, 1};
    auto [source_arg] = kSig.parse(args, kwargs);
    auto source = extract<std::string>(source_arg, "config_source");
    // The error text takes the place of the braces. The calls that pass "{}" alone hand on the
    // text of the engine unchanged.
    std::shared_ptr<Agent> agent = block_on(Agent::create(std::move(source)), "Failed to create agent: {}");
    return make_object(PyAgent{std::move(agent)});
  });
}

PyObject* refresh_mcp_tools(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("refresh_mcp_tools", args, kwargs);
    // Held by this call itself, so the agent stays alive while the refresh runs, whatever happens
    // to the Python object meanwhile.
    auto agent = agent_of(self);
    block_on(agent->refresh_mcp_tools(), "{}");
    return Ref::borrow(Py_None);
  });
}

// Opens a session from an optional options object and eleven optional keywords. The two are merged
// into one request, and if neither was given no request is made at all.
PyObject* session(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // The indexes of a[] below follow this list of names, so a name put in the middle shifts all
    // those after it. The text signature in add_agent repeats the names and their order and has to
    // be changed along with it.
    static constexpr Signature<13> kSig{
        "session",
        {"workspace", "options", "model", "builtin_skills", "skill_dirs", "agent_dirs", "queue_config", "permissive",
         "planning", "goal_tracking", "max_parse_retries", "tool_timeout_ms", "circuit_breaker_threshold"},
        1};
    auto a = kSig.parse(args, kwargs);
    auto workspace = extract_os_text<std::string>(a[0], "workspace");
    // An argument left out is a null pointer and an explicit None is an object; both mean no
    // options.
    bool has_options = a[1] && a[1] != Py_None;
    // Every argument converts before anything reaches the engine.
    std::optional<OptionsRequest> request;
    if (has_options) request = read_session_options(options_arg(a[1], "options"));
    auto model = optional_arg<std::string>(a[2], "model");
    auto builtin_skills = optional_arg<bool>(a[3], "builtin_skills");
    auto skill_dirs = optional_arg<std::vector<std::string>>(a[4], "skill_dirs");
    // A NUL inside a path would end it early in system calls that take C strings, so another
    // directory than the one named could be read.
    refuse_nul(skill_dirs, "skill_dirs");
    auto agent_dirs = optional_arg<std::vector<std::string>>(a[5], "agent_dirs");
    refuse_nul(agent_dirs, "agent_dirs");
    auto queue_config = optional_arg<SessionQueueConfig>(a[6], "queue_config");
    auto permissive = optional_arg<bool>(a[7], "permissive");
    auto planning = optional_arg<bool>(a[8], "planning");
    auto goal_tracking = optional_arg<bool>(a[9], "goal_tracking");
    auto max_parse_retries = optional_arg<uint32_t>(a[10], "max_parse_retries");
    auto tool_timeout_ms = optional_arg<uint64_t>(a[11], "tool_timeout_ms");
    auto circuit_breaker_threshold = optional_arg<uint32_t>(a[12], "circuit_breaker_threshold");

    // Tests whether each argument was given, not its value: permissive=False counts as given, and
    // so does max_parse_retries=0.
    bool any_keyword = model || builtin_skills || skill_dirs || agent_dirs || queue_config || permissive || planning ||
                       goal_tracking || max_parse_retries || tool_timeout_ms || circuit_breaker_threshold;
    // So session(ws, permissive=False) sends a request with nothing set, while session(ws) sends
    // none.
    if (any_keyword && !request) request.emplace();
    if (request) {
      // The keyword arguments apply on top of the options object; False never
      // clears what the options set.
      OptionsRequest& r = *request;
      if (model) r.model = model;
      // An argument left out and False are treated alike here, so a flag can be turned on by
      // keyword but not off.
      if (builtin_skills.value_or(false)) r.builtin_skills = true;
      // Directories add to those of the options instead of replacing them: ["a"] in the options
      // and ["b"] by keyword give ["a", "b"].
      if (skill_dirs) r.skill_dirs.insert(r.skill_dirs.end(), skill_dirs->begin(), skill_dirs->end());
      if (agent_dirs) r.agent_dirs.insert(r.agent_dirs.end(), agent_dirs->begin(), agent_dirs->end());
      // The queue configuration, like the model and the limits below, replaces the value from the
      // options.
      if (queue_config) r.queue_config = std::move(queue_config);
      if (permissive.value_or(false)) r.permissive = true;
      if (planning.value_or(false)) r.planning = true;
      if (goal_tracking.value_or(false)) r.goal_tracking = true;
      // Tests presence, so a 0 is passed on like any other number.
      if (max_parse_retries) r.max_parse_retries = max_parse_retries;
      if (tool_timeout_ms) r.tool_timeout_ms = tool_timeout_ms;
      if (circuit_breaker_threshold) r.circuit_breaker_threshold = circuit_breaker_threshold;
    }

    auto built = block_on(open_session(agent_of(self), std::move(workspace), std::move(request)), "{}");
    return make_session(std::move(built));
  });
}

// Unlike in session, options is required and None is refused with a TypeError, because options_arg
// sees it without a check for None before it.
PyObject* resume_session(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<2> kSig{"resume_session", {"session_id", "options"}, 2};
    auto [id_arg, options_value] = kSig.parse(args, kwargs);
    auto session_id = extract<std::string>(id_arg, "session_id");
    OptionsRequest request = read_session_options(options_arg(options_value, "options"));
    auto built =
        block_on(resume(agent_of(self), std::move(session_id), std::move(request)), "Failed to resume session: {}");
    return make_session(std::move(built));
  });
}

// Opens a session from a named definition. The directories serve the lookup of that name and are
// not added to the request, whereas session appends its agent_dirs to the options.
PyObject* session_for_agent(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<4> kSig{"session_for_agent", {"workspace", "agent_name", "agent_dirs", "options"}, 2};
    auto [workspace_arg, name_arg, dirs_arg, options_value] = kSig.parse(args, kwargs);
    auto workspace = extract_os_text<std::string>(workspace_arg, "workspace");
    auto agent_name = extract<std::string>(name_arg, "agent_name");
    auto agent_dirs = optional_arg<std::vector<std::string>>(dirs_arg, "agent_dirs");
    refuse_nul(agent_dirs, "agent_dirs");
    std::optional<OptionsRequest> request;
    // Left out and None both leave the request empty, and the session then takes what the
    // definition gives.
    if (options_value && options_value != Py_None)
      request = read_session_options(options_arg(options_value, "options"));
    // With no directories given, an empty list is passed, so the name is looked up among the
    // built-in definitions alone.
    auto opening = open_session_for_agent(agent_of(self), std::move(workspace), std::move(agent_name),
                                          agent_dirs.value_or(std::vector<std::string>{}), std::move(request));
    auto built = block_on(std::move(opening), "{}");
    return make_session(std::move(built));
  });
}

// A fixed text that reads nothing from the agent, so it needs no access to the object.
PyObject* agent_repr(PyObject*) {
  return guard([] { return to_py(std::string_view("Agent(...)")); });
}

// The documentation texts are string literals, which last as long as the program, so the type can
// go on pointing to them.
constexpr const char* kCreateDoc =
    "Create an Agent from a config file path or inline HCL string.\n\n"
    "Args:\n"
    "    config_source: Path of a configuration file (.hcl or .json), or the HCL text itself.";

constexpr const char* kRefreshDoc =
    "Re-fetch tool definitions from all connected global MCP servers and\n"
    "update the agent-level cache.\n\n"
    "New sessions created after this call will see the refreshed tool list.\n"
    "Existing sessions are unaffected.";

constexpr const char* kSessionDoc =
    "Bind to a workspace directory, returning a Session.\n\n"
    "Keyword arguments apply on top of ``options``.\n\n"
    "Args:\n"
    "    workspace: The workspace directory of the new session.\n"
    "    options: A SessionOptions object (copied at the call).\n"
    "    model: Model override in the form \"provider/model\".\n"
    "    builtin_skills: True turns the built-in skills on.\n"
    "    skill_dirs: Directories to load skill files from, in order.\n"
    "    agent_dirs: Directories of agent definition files.\n"
    "    queue_config: A SessionQueueConfig (copied at the call); turns the lane queue on.\n"
    "    permissive: True lets every tool run without confirmation.\n"
    "    planning: True turns planning mode on.\n"
    "    goal_tracking: True turns goal tracking on.\n"
    "    max_parse_retries: Consecutive malformed tool-call answers before the run is aborted.\n"
    "    tool_timeout_ms: Time limit of one tool execution in milliseconds.\n"
    "    circuit_breaker_threshold: Model-call failures before the run is aborted.";

constexpr const char* kResumeDoc =
    "Resume a previously saved session by ID.\n\n"
    "The options' ``session_store`` must point to the store where the session was saved:\n\n"
    "    opts = SessionOptions()\n"
    "    opts.session_store = FileSessionStore(\"./sessions\")\n"
    "    session = agent.resume_session(\"my-session\", opts)\n\n"
    "Args:\n"
    "    session_id: Id of the saved session to load.\n"
    "    options: A SessionOptions object naming the session store.";

constexpr const char* kSessionForAgentDoc =
    "Create a session pre-configured from a named agent definition.\n\n"
    "The agent is looked up by name among the built-in agents (explore, general,\n"
    "plan, title, summary) and the definitions in ``agent_dirs``, a later one\n"
    "replacing a namesake. The session gets the agent's permissions, system\n"
    "prompt, model and step limit, under what ``options`` sets.\n\n"
    "Args:\n"
    "    workspace: The workspace directory of the new session.\n"
    "    agent_name: Name of the agent definition, e.g. \"explore\" or \"general\".\n"
    "    agent_dirs: More directories of agent definition files, for this lookup only.\n"
    "    options: A SessionOptions object (copied at the call).";

}  // namespace

// Builds the Python type and adds it to the module. The names and defaults in the text signatures
// are for help and introspection; the arguments are checked by the Signature in each function, so
// both must agree.
void add_agent(PyObject* module) {
  using T = PyAgent;
  // The instance size and the deallocator must belong to the same T that make_object creates, or
  // instances would be freed as something they are not.
  TypeBuilder builder("Agent", "AI coding agent. Create with `Agent.create()`, then call `agent.session()`.",
                      sizeof(Object<T>), dealloc<T>);
  // Calling Agent() is refused, so instances come from create, and the methods can count on an
  // engine agent being there. create is cast by way of void (*)() because it takes three
  // parameters and PyCFunction two; the METH_KEYWORDS flag makes the interpreter call it with all
  // three.
  builder.slot(Py_tp_repr, reinterpret_cast<void*>(agent_repr))
      .refuse_construction()
      .method("create", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(create)),
              METH_VARARGS | METH_KEYWORDS | METH_STATIC, "(config_source)", kCreateDoc)
      .method("refresh_mcp_tools", refresh_mcp_tools, "($self)", kRefreshDoc)
      .method("session", session,
              "($self, workspace, options=None, model=None, builtin_skills=None, skill_dirs=None, agent_dirs=None, "
              "queue_config=None, permissive=None, planning=None, goal_tracking=None, max_parse_retries=None, "
              "tool_timeout_ms=None, circuit_breaker_threshold=None)",
              kSessionDoc)
      .method("resume_session", resume_session, "($self, session_id, options)", kResumeDoc)
      .method("session_for_agent", session_for_agent, "($self, workspace, agent_name, agent_dirs=None, options=None)",
              kSessionForAgentDoc);
  add_class<T>(module, builder);
}

}  // namespace uruz::py
