// The Session methods that call a tool directly, without the model: `tool`, the
// team run through the `run_team` tool, and the one-argument shortcuts read_file,
// bash, glob and grep. They wait on the runtime with the interpreter lock released.
#include <optional>
#include <string>

#include <fmt/format.h>

#include "error.hpp"
#include "py/args.hpp"
#include "py/blocking.hpp"
#include "py/convert.hpp"
#include "py/json_bridge.hpp"
#include "py/type_builder.hpp"
#include "results.hpp"
#include "session.hpp"
#include "session/agent_session.hpp"

namespace uruz::py {

namespace {

// Takes the result by value so that its two texts can be moved, not copied, into the new Python
// object. Name, output and exit code are the only parts passed on to Python.
Ref tool_result(ToolCallResult result) {
  return make_object(PyToolResult{std::move(result.name), std::move(result.output), result.exit_code});
}

// A tool's exit code does not decide between return and exception here: any result that `block_on`
// hands back becomes a ToolResult. The exceptions raised in this function itself are for arguments
// that can't be converted.
PyObject* tool(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<2> kSig{"tool", {"name", "args"}, 2};
    auto [name_arg, args_arg] = kSig.parse(args, kwargs);
    auto name = extract<std::string>(name_arg, "name");
    // Checked before the conversion so that a wrong type is reported against the argument `args`.
    // `PyDict_Check` accepts subclasses of dict, but no other kind of mapping.
    if (!PyDict_Check(args_arg)) conversion_error("args", args_arg, "PyDict");
    Json value;
    // Only the conversion is inside the `try`, so a `JsonReadError` raised by the tool call later
    // is not mislabelled as bad input. `value` is declared outside so that it outlives the block.
    try {
      value = py_dict_to_json(args_arg);
    } catch (const JsonReadError& e) {
      raise(PyExc_ValueError, fmt::format("Invalid JSON args: {}", e.what()));
    }
    auto session = session_of(self);
    // `name` and `value` are moved into the tool call and must not be used after it. The text with
    // the placeholder is this call's own message pattern for a failure, which is why `tool` and
    // `run_team` each pass a different one.
    return tool_result(block_on(session->tool(std::move(name), std::move(value)), "Tool execution failed: {}"));
  });
}

// Builds the JSON arguments itself and then goes through `session->tool` like the general method.
// The keys written here must therefore be the ones the `run_team` tool reads.
PyObject* run_team(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // Only `goal` is required. The parser leaves a null pointer for an argument that was not
    // given, and the code below tests for that before each optional one is read.
    static constexpr Signature<5> kSig{
        "run_team", {"goal", "lead_agent", "worker_agent", "reviewer_agent", "max_steps"}, 1};
    auto a = kSig.parse(args, kwargs);
    // Only an absent argument gives "general"; an explicit None is not null and goes to `extract`
    // as a value. The default is repeated in the signature text at the end of the file and in the
    // doc, so change all of them together.
    auto agent_type = [](PyObject* value, const char* arg) {
      return value ? extract<std::string>(value, arg) : std::string("general");
    };
    Json team = Json::object();
    team["goal"] = extract<std::string>(a[0], "goal");
    team["lead_agent"] = agent_type(a[1], "lead_agent");
    team["worker_agent"] = agent_type(a[2], "worker_agent");
    team["reviewer_agent"] = agent_type(a[3], "reviewer_agent");
    // The outer test covers an absent argument and the inner one an explicit None; in both cases
    // the key is left out of the JSON. The inner test asks whether a number is present, not
    // whether it is nonzero, so max_steps=0 is sent as 0.
    if (a[4]) {
      if (auto max_steps = extract<std::optional<uint64_t>>(a[4], "max_steps")) team["max_steps"] = *max_steps;
    }
    auto session = session_of(self);
    return tool_result(block_on(session->tool("run_team", std::move(team)), "run_team failed: {}"));
  });
}

// The shortcuts: one str argument, the tool's output whatever its exit code.
template <auto Operation>
PyObject* shortcut(const char* function, const char* arg, PyObject* self, PyObject* args, PyObject* kwargs) {
  // `Operation` is a member function pointer fixed at compile time, so each shortcut is its own
  // instantiation and needs no lookup of a tool by name.
  return guard([&] {
    auto text = str_argument(function, arg, args, kwargs);
    auto session = session_of(self);
    // Standard smart pointers have no `->*` operator, hence `session.get()`. The bare placeholder
    // as message pattern adds no prefix to a failure's text, unlike in `tool` and `run_team`.
    return to_py(block_on((session.get()->*Operation)(std::move(text)), "{}"));
  });
}

// The two texts passed on are the function name and the argument name for the parser, so "path" is
// also the keyword Python callers use.
PyObject* read_file(PyObject* self, PyObject* args, PyObject* kwargs) {
  return shortcut<&AgentSession::read_file>("read_file", "path", self, args, kwargs);
}

PyObject* bash(PyObject* self, PyObject* args, PyObject* kwargs) {
  return shortcut<&AgentSession::bash>("bash", "command", self, args, kwargs);
}

PyObject* glob(PyObject* self, PyObject* args, PyObject* kwargs) {
  return shortcut<&AgentSession::glob>("glob", "pattern", self, args, kwargs);
}

// The pattern is all a caller can give here. Any further argument the tool takes has to go through
// `tool` with a dict.
PyObject* grep(PyObject* self, PyObject* args, PyObject* kwargs) {
  return shortcut<&AgentSession::grep>("grep", "pattern", self, args, kwargs);
}

constexpr const char* kToolDoc =
    "Execute a tool by name, bypassing the LLM.\n\n"
    "Args:\n"
    "    name: The tool's name (\"read\", \"bash\", \"grep\", ...).\n"
    "    args: The tool's arguments as a dict.\n\n"
    "Returns a ToolResult; a tool that fails or does not exist gives exit code 1\n"
    "and its failure text as output, not an exception.";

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

}  // namespace

// The `run_team` row spells out the defaults that its function applies in code: "general" for the
// three agents and None for `max_steps`.
std::vector<SessionMethod> session_tool_call_methods() {
  return {
      {"tool", tool, "($self, name, args)", kToolDoc},
      {"run_team", run_team,
       "($self, goal, lead_agent=\"general\", worker_agent=\"general\", reviewer_agent=\"general\", max_steps=None)",
       kRunTeamDoc},
      {"read_file", read_file, "($self, path)", "Read a file from the workspace."},
      {"bash", bash, "($self, command)", "Execute a bash command in the workspace."},
      {"glob", glob, "($self, pattern)", "Search for files matching a glob pattern."},
      {"grep", grep, "($self, pattern)", "Search file contents with a regex pattern."},
  };
}

}  // namespace uruz::py
