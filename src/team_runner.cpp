/*
 * Gives Python the team runner and the outcome of a run. Methods that touch an existing runner
 * first turn their Python arguments into native values, then wrap the engine call in a coroutine
 * that waits for the cell's lock and holds it during the call. `block_on` drives that coroutine
 * from the calling thread and puts an engine error into the method's message template. Threads
 * sharing one runner therefore take turns, and member changes and board reads wait for a run in
 * progress.
 */
#include "team_runner.hpp"

#include <array>

#include <fmt/format.h>

#include "agent.hpp"
#include "py/args.hpp"
#include "py/blocking.hpp"
#include "py/type_builder.hpp"
#include "session.hpp"
#include "session/agent_session.hpp"
#include "session/team_member_sessions.hpp"
#include "subagent/agent_definition.hpp"
#include "team.hpp"
#include "team_board.hpp"

namespace uruz::py {

Ref make_team_run_result(TeamRunResult result) { return make_object(std::move(result)); }

namespace {

// Shows counts, not contents: three done tasks, one rejected and two rounds give
// "TeamRunResult(done=3, rejected=1, rounds=2)".
std::string result_repr(const TeamRunResult& result) {
  return fmt::format("TeamRunResult(done={}, rejected={}, rounds={})", result.done_tasks.size(),
                     result.rejected_tasks.size(), result.rounds);
}

// The list is a template argument, so each property gets a plain function with the getter
// signature Python expects. Two reads give two separate lists, so appending to one in Python
// leaves the stored result as it was.
template <std::vector<TeamTask> TeamRunResult::*List>
PyObject* get_tasks(PyObject* self, void*) {
  return guard([&] { return make_team_task_list(native<TeamRunResult>(self).*List); });
}

// Returns the pointer by value: the coroutine that receives it keeps the lock and the runner alive
// on its own share, whatever happens to the Python object.
std::shared_ptr<RunnerCell> cell_of(PyObject* self) { return native<PyTeamRunner>(self).cell; }

// A method without a value must still return an object, since a null return tells Python that an
// exception is set.
Ref none() { return Ref::borrow(Py_None); }

std::shared_ptr<Agent> agent_arg(PyObject* value) {
  auto* agent = native_if<PyAgent>(value);
  // `conversion_error` has to leave by throwing, because the next line dereferences the pointer.
  if (!agent) conversion_error("agent", value, "Agent");
  return agent->agent;
}

// Omitted and None mean the same: the list stays empty and a registry is still built from it.
std::shared_ptr<AgentRegistry> registry_arg(PyObject* dirs_arg) {
  std::vector<std::string> dirs;
  if (dirs_arg && dirs_arg != Py_None) dirs = extract_os_text<std::vector<std::string>>(dirs_arg, "agent_dirs");
  // The directories are native strings by now, so the work needs no Python object and other Python
  // threads can run meanwhile. Nothing in this lambda may touch Python.
  return without_gil([&] { return registry_from_dirs(dirs); });
}

// Runs `step` on the runner once the runner lock is held; a run in progress
// holds it to its end.
template <class T, class F>
asio::awaitable<T> under_runner_lock(std::shared_ptr<RunnerCell> cell, F step) {
  auto locking = cell->lock.lock();
  // The guard is a local and `cell` a parameter, both kept in the coroutine frame. Locals are
  // destroyed first, so the lock is released, also after an exception, while its mutex still
  // exists.
  runtime::AsyncMutex::Guard held = co_await std::move(locking);
  // Called only now, so even the synchronous part of a step sees the runner under the lock. `step`
  // lives in this frame too, which keeps the values it captured valid until the engine call has
  // finished.
  auto stepping = step(cell->runner);
  co_return co_await std::move(stepping);
}

PyObject* new_runner(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<1> kSig{"TeamRunner", {"team"}, 1};
    auto [team_arg] = kSig.parse(args, kwargs);
    // The team is taken only after the arguments have parsed, so a call with the wrong arguments
    // does not consume it.
    auto cell = std::make_shared<RunnerCell>(TeamRunner(take_team(team_arg)));
    // Passing `type` makes the object an instance of the class that Python called.
    return make_object(PyTeamRunner{std::move(cell)}, type);
  });
}

PyObject* create(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<3> kSig{"create", {"agent", "workspace", "agent_dirs"}, 2};
    auto [agent_value, workspace_arg, dirs_arg] = kSig.parse(args, kwargs);
    // The agent and the workspace are checked before the registry is built, so a wrong type there
    // fails without touching the directories.
    auto agent = agent_arg(agent_value);
    auto workspace = extract_os_text<std::string>(workspace_arg, "workspace");
    auto registry = registry_arg(dirs_arg);
    // The runner starts from a fresh team with the default configuration; `add_lead`, `add_worker`
    // and `add_reviewer` put members in it later.
    TeamRunner runner = TeamRunner::with_agent(AgentTeam("team", TeamConfig{}), member_sessions_of(std::move(agent)),
                                               std::move(workspace), std::move(registry));
    return make_object(PyTeamRunner{std::make_shared<RunnerCell>(std::move(runner))});
  });
}

using AddMember = asio::awaitable<void> (TeamRunner::*)(std::string, std::optional<TeamMemberOptions>);

// The order matters to `add_member`: index 0 is the name, 1 to 6 are the text settings in the
// order of its structured binding, and 7 is the round limit. `kMemberSignature` repeats the same
// names for Python's help.
constexpr std::array<const char*, 8> kMemberParams{"agent_name", "workspace",      "model", "role",
                                                   "guidelines", "response_style", "extra", "max_tool_rounds"};

// add_lead, add_worker and add_reviewer: the agent name, then keyword-only
// member settings, None meaning not given.
PyObject* add_member(const char* function, AddMember add, PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* first = nullptr;
    // Enforces the keyword-only rule. Looking at the positional arguments alone, with room for
    // one, it refuses `add_worker("general", "/w")`; the full parse below would accept that second
    // value as the workspace. None is required here, so `agent_name="general"` passes and is found
    // by the second parse.
    parse_arguments(function, kMemberParams.data(), 1, 0, args, nullptr, &first);
    Signature<8> sig{function, kMemberParams, 1};
    auto a = sig.parse(args, kwargs);
    auto agent_name = extract<std::string>(a[0], "agent_name");
    std::array<std::optional<std::string>, 6> texts;
    // Slot 0 is the agent name, so text `i` comes from argument `i + 1`: workspace from 1, up to
    // extra from 6.
    for (size_t i = 0; i < texts.size(); ++i)
      if (a[i + 1]) from_py(a[i + 1], kMemberParams[i + 1], texts[i]);
    std::optional<uint64_t> max_tool_rounds;
    if (a[7]) from_py(a[7], "max_tool_rounds", max_tool_rounds);
    auto& [workspace, model, role, guidelines, response_style, extra] = texts;

    // Stays empty when no setting was given. With only `model` set, the options carry the model
    // and no prompt slots; with only `extra` set, they carry slots in which the other three are
    // empty.
    std::optional<TeamMemberOptions> options;
    // Tests presence, not content, so `role=""` counts as given. It must be worked out before the
    // texts are moved from below.
    const bool any_slot = role || guidelines || response_style || extra;
    if (workspace || model || any_slot || max_tool_rounds) {
      options.emplace();
      options->workspace = std::move(workspace);
      options->model = std::move(model);
      options->max_tool_rounds = max_tool_rounds;
      if (any_slot)
        options->prompt_slots =
            SystemPromptSlots{std::move(role), std::move(guidelines), std::move(response_style), std::move(extra)};
    }
    // The member pointer picks the engine method, so one body serves all three roles. Name and
    // options are captured by value because the call may wait a long time for the lock.
    auto adding =
        under_runner_lock<void>(cell_of(self), [add, agent_name = std::move(agent_name), options = std::move(options)](
                                                   TeamRunner& runner) { return (runner.*add)(agent_name, options); });
    // The bare "{}" passes the engine's message on without a prefix.
    block_on(std::move(adding), "{}");
    return none();
  });
}

PyObject* add_lead(PyObject* self, PyObject* args, PyObject* kwargs) {
  return add_member("add_lead", &TeamRunner::add_lead, self, args, kwargs);
}

PyObject* add_worker(PyObject* self, PyObject* args, PyObject* kwargs) {
  return add_member("add_worker", &TeamRunner::add_worker, self, args, kwargs);
}

PyObject* add_reviewer(PyObject* self, PyObject* args, PyObject* kwargs) {
  return add_member("add_reviewer", &TeamRunner::add_reviewer, self, args, kwargs);
}

// `under_runner_lock` awaits whatever its step returns. The engine's `bind_session` is a plain
// call, so its step returns this coroutine, which finishes at once.
asio::awaitable<void> done() { co_return; }

PyObject* bind_session(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<2> kSig{"bind_session", {"member_id", "session"}, 2};
    auto [id_arg, session_arg] = kSig.parse(args, kwargs);
    auto member_id = extract<std::string>(id_arg, "member_id");
    // Checked before `session_of`, so that a wrong type is reported against the argument name
    // `session`.
    if (!native_if<PySession>(session_arg)) conversion_error("session", session_arg, "Session");
    std::shared_ptr<AgentExecutor> executor = session_of(session_arg);
    auto binding = under_runner_lock<void>(
        cell_of(self), [member_id = std::move(member_id), executor = std::move(executor)](TeamRunner& runner) {
          runner.bind_session(member_id, executor);
          return done();
        });
    block_on(std::move(binding), "{}");
    return none();
  });
}

PyObject* bind_agent(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<5> kSig{
        "bind_agent", {"member_id", "agent", "workspace", "agent_name", "agent_dirs"}, 4};
    auto [id_arg, agent_value, workspace_arg, name_arg, dirs_arg] = kSig.parse(args, kwargs);
    auto member_id = extract<std::string>(id_arg, "member_id");
    auto agent = agent_arg(agent_value);
    auto workspace = extract_os_text<std::string>(workspace_arg, "workspace");
    auto agent_name = extract<std::string>(name_arg, "agent_name");
    auto registry = registry_arg(dirs_arg);
    // The member sessions are made here, while the closure is built and before the lock is waited
    // for; the engine runner is not touched until the lock is held.
    auto binding = under_runner_lock<void>(
        cell_of(self), [member_id = std::move(member_id), sessions = member_sessions_of(std::move(agent)),
                        workspace = std::move(workspace), agent_name = std::move(agent_name),
                        registry = std::move(registry)](TeamRunner& runner) {
          return runner.bind_agent(member_id, sessions, workspace, agent_name, registry);
        });
    block_on(std::move(binding), "{}");
    return none();
  });
}

asio::awaitable<std::shared_ptr<TeamTaskBoard>> board_of(const TeamRunner& runner) { co_return runner.task_board(); }

// Waits for the runner lock like the rest, so a call made during a run returns only after that
// run. To watch a board while the team works, get the handle before starting the run.
PyObject* task_board(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("task_board", args, kwargs);
    auto reading = under_runner_lock<std::shared_ptr<TeamTaskBoard>>(cell_of(self), board_of);
    return make_task_board(block_on(std::move(reading), "{}"));
  });
}

PyObject* run_until_done(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    auto goal = str_argument("run_until_done", "goal", args, kwargs);
    // The whole run is one step, so the lock is not given up between rounds.
    auto running = under_runner_lock<TeamRunResult>(
        cell_of(self), [goal = std::move(goal)](TeamRunner& runner) { return runner.run_until_done(goal); });
    return make_team_run_result(block_on(std::move(running), "Team execution failed: {}"));
  });
}

// Fixed text that reads nothing from the runner, so printing one never waits for the lock, even
// during a run.
PyObject* runner_repr(PyObject*) {
  return guard([] { return to_py(std::string_view("TeamRunner(...)")); });
}

constexpr const char* kRunnerDoc =
    "Binds an agent team to real `Session` executors and runs the workflow.\n\n"
    "The team is consumed on construction (it cannot be used after creating a runner).\n\n"
    "Example::\n\n"
    "    runner = TeamRunner(team)\n"
    "    runner.bind_session(\"lead\", agent.session(\".\"))\n"
    "    runner.bind_session(\"worker-1\", agent.session(\".\"))\n"
    "    runner.bind_session(\"reviewer\", agent.session(\".\"))\n"
    "    result = runner.run_until_done(\"Build the feature\")\n"
    "    for task in result.done_tasks:\n"
    "        print(task.id, task.result)";

// Begins with a blank line because it is appended to each of the three method descriptions below.
constexpr const char* kMemberSettingsDoc =
    "\n\n"
    "Requires a runner made by `TeamRunner.create` (a default agent context).\n"
    "Each setting is taken from the keyword argument first, then from the agent\n"
    "definition, then from the `Agent`'s own configuration.\n\n"
    "Args:\n"
    "    agent_name: Name of the agent definition, e.g. \"general\".\n"
    "    workspace: Working directory of the member (default: the workspace given to `create`).\n"
    "    model: Model override in the form \"provider/model\" (default: the definition's model, then the agent's).\n"
    "    role: Custom identity text of the system prompt.\n"
    "    guidelines: Custom coding guidelines of the system prompt.\n"
    "    response_style: Custom response style of the system prompt.\n"
    "    extra: Extra instructions (default: the definition's prompt).\n"
    "    max_tool_rounds: Round limit (default: the definition's max_steps, then the agent's configuration).";

const std::string kAddLeadDoc =
    std::string("Add a Lead member bound to the named agent definition.\n\nThe member id is \"lead\".") +
    kMemberSettingsDoc;
const std::string kAddWorkerDoc =
    std::string(
        "Add a Worker member bound to the named agent definition.\n\n"
        "Each call adds one more worker, with the member ids \"worker-1\", \"worker-2\" and so on.\n"
        "Giving each worker a separate git worktree as its workspace keeps concurrent writes apart.") +
    kMemberSettingsDoc;
const std::string kAddReviewerDoc =
    std::string("Add a Reviewer member bound to the named agent definition.\n\nThe member id is \"reviewer\".") +
    kMemberSettingsDoc;

constexpr const char* kRunDoc =
    "Run the Lead → Worker → Reviewer workflow until all tasks are done.\n\n"
    "1. The lead decomposes the goal into tasks through a JSON reply.\n"
    "2. Workers claim and execute tasks concurrently.\n"
    "3. The reviewer approves or rejects each completed task.\n"
    "4. Rejected tasks re-enter the work queue for another round.\n\n"
    "Args:\n"
    "    goal: What the team is to achieve.\n\n"
    "Returns:\n"
    "    TeamRunResult with ``done_tasks``, ``rejected_tasks`` and ``rounds``.";

// The `*` states the limit of one positional argument that `add_member` enforces; the two have to
// change together.
constexpr const char* kMemberSignature =
    "($self, agent_name, *, workspace=None, model=None, role=None, guidelines=None, response_style=None, "
    "extra=None, max_tool_rounds=None)";

}  // namespace

void add_team_run_result(PyObject* module) {
  using T = TeamRunResult;
  TypeBuilder builder("TeamRunResult", "Result returned by `TeamRunner.run_until_done()`.", sizeof(Object<T>),
                      dealloc<T>);
  // Python only receives results from a run. The null setters make the three properties read-only.
  builder.refuse_construction()
      .slot(Py_tp_repr, reinterpret_cast<void*>(repr_slot_of<T, result_repr>))
      .property("done_tasks", get_tasks<&T::done_tasks>, nullptr, "The tasks that ended done.")
      .property("rejected_tasks", get_tasks<&T::rejected_tasks>, nullptr, "The tasks that ended rejected.")
      .property("rounds", get_field<&T::rounds>, nullptr, "The number of rounds the run took.");
  add_class<T>(module, builder);
}

void add_team_runner(PyObject* module) {
  using T = PyTeamRunner;
  TypeBuilder builder("TeamRunner", kRunnerDoc, sizeof(Object<T>), dealloc<T>);
  // `create` takes three C parameters, so it is cast to the two-parameter `PyCFunction`;
  // METH_KEYWORDS makes Python call it with all three. METH_STATIC is why it ignores its first
  // parameter and can be called without a runner.
  builder.constructor(new_runner, "(team)")
      .slot(Py_tp_repr, reinterpret_cast<void*>(runner_repr))
      .method("create", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(create)),
              METH_VARARGS | METH_KEYWORDS | METH_STATIC, "(agent, workspace, agent_dirs=None)",
              "Create a runner with a default agent context.")
      .method("add_lead", add_lead, kMemberSignature, kAddLeadDoc)
      .method("add_worker", add_worker, kMemberSignature, kAddWorkerDoc)
      .method("add_reviewer", add_reviewer, kMemberSignature, kAddReviewerDoc)
      .method("bind_session", bind_session, "($self, member_id, session)", "Bind a `Session` to a team member.")
      .method("bind_agent", bind_agent, "($self, member_id, agent, workspace, agent_name, agent_dirs=None)",
              "Bind a team member to a named agent definition.")
      .method("task_board", task_board, "($self)", "Get the shared task board for inspection.")
      .method("run_until_done", run_until_done, "($self, goal)", kRunDoc);
  add_class<T>(module, builder);
}

}  // namespace uruz::py
