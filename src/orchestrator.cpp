/*
 * Exposes the agent orchestrator to Python. A typical method parses its arguments into C++ values,
 * wraps the engine call in a small lambda and gives it to locked, whose coroutine block_on runs to
 * its end; the result is then turned into Python objects. Calls on one orchestrator share a cell
 * with an async mutex, so they run one at a time, and a long one such as run_team keeps the others
 * waiting. wait_all differs: it takes the mutex only for each count.
 */
#include "orchestrator.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent.hpp"
#include "lane/session_lane.hpp"
#include "orchestrator/agent_orchestrator.hpp"
#include "py/args.hpp"
#include "py/blocking.hpp"
#include "py/convert.hpp"
#include "py/type_builder.hpp"
#include "queue/queue_records.hpp"
#include "runtime/async_lock.hpp"
#include "runtime/time.hpp"
#include "subagent_config.hpp"
#include "subagents.hpp"
#include "team_runner.hpp"

namespace uruz::py {

namespace {

// Mutex and orchestrator live together behind a shared_ptr, so that a running coroutine can keep
// both alive by itself; the Python object is just one more holder.
struct OrchestratorCell {
  explicit OrchestratorCell(std::shared_ptr<AgentOrchestrator> o) : orchestrator(std::move(o)) {}
  runtime::AsyncMutex mutex;
  std::shared_ptr<AgentOrchestrator> orchestrator;
};

struct PyOrchestrator {
  std::shared_ptr<OrchestratorCell> cell;
};

std::shared_ptr<OrchestratorCell> cell_of(PyObject* self) { return native<PyOrchestrator>(self).cell; }

Ref none() { return Ref::borrow(Py_None); }

// Runs `op(orchestrator)` (which gives an awaitable) holding the mutex.
template <class Op>
auto locked(std::shared_ptr<OrchestratorCell> cell, Op op) -> std::invoke_result_t<Op, AgentOrchestrator&> {
  // The cell and op are taken by value and so live in the coroutine frame until the call has
  // ended. The guard is declared before the task and is therefore destroyed after it: the mutex
  // stays held until the task is finished and gone.
  auto guard = co_await cell->mutex.lock();
  auto task = op(*cell->orchestrator);
  co_return co_await std::move(task);
}

// Polls every 100 ms until no sub-agent is active, holding the mutex only for
// each count, so a resume from another thread reaches a paused sub-agent.
asio::awaitable<void> wait_all_of(std::shared_ptr<OrchestratorCell> cell) {
  while (true) {
    {
      auto guard = co_await cell->mutex.lock();
      // Zero on the first count returns at once, with no sleep. A sub-agent that ends just after a
      // count is noticed only at the next, about 100 ms later, and one spawned meanwhile by
      // another thread can prolong the wait.
      if (co_await cell->orchestrator->active_count() == 0) co_return;
    }
    co_await runtime::sleep(std::chrono::milliseconds(100));
  }
}

// A bool, or a NumPy boolean scalar; an int is refused.
bool success_of(PyObject* value) {
  // True and False are single objects, so comparing identity is enough. An int is not a bool, so 1
  // fails this test and ends in the conversion error below.
  if (PyBool_Check(value)) return value == Py_True;
  // A NumPy boolean does not derive from bool, so it is recognised by its type's name, which needs
  // no NumPy headers or import here.
  std::string_view type = Py_TYPE(value)->tp_name;
  if (type == "numpy.bool" || type == "numpy.bool_") {
    int truth = PyObject_IsTrue(value);
    if (truth < 0) throw Raised{};
    return truth == 1;
  }
  conversion_error("success", value, "bool");
}

// Sets `key` unless making or inserting the value fails; such a key is left out.
void set_item(PyObject* dict, const char* key, std::string_view text) {
  PyObject* value = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  // PyDict_SetItemString takes its own reference, so the one made above is dropped in either case;
  // Py_XDECREF accepts the null of a failed decode. The error must be cleared, because returning a
  // result with an error still set makes the interpreter raise SystemError.
  if (!value || PyDict_SetItemString(dict, key, value) < 0) PyErr_Clear();
  Py_XDECREF(value);
}

Ref external_task_dict(const ExternalTask& task) {
  Ref dict = Ref::steal(PyDict_New());
  std::string payload;
  try {
    // dump throws when a string in the JSON is not valid UTF-8. The task is still listed then,
    // with an empty payload text, so one bad payload does not hide the other tasks.
    payload = task.payload.dump();
  } catch (const Json::exception&) {
    payload.clear();
  }
  set_item(dict.get(), "task_id", task.task_id);
  set_item(dict.get(), "command_type", task.command_type);
  set_item(dict.get(), "payload", payload);
  set_item(dict.get(), "lane", session_lane_name(task.lane));
  return dict;
}

template <class Map, class Convert>
Ref pairs_to_list(const Map& map, Convert convert) {
  // Builds a list of (id, value) tuples in the map's own order, so a map from "a" to x gives
  // [("a", x)]. Tuple and list take references of their own, and the Ref locals release theirs
  // after each turn.
  Ref list = Ref::steal(PyList_New(0));
  for (const auto& [id, value] : map) {
    Ref key = to_py(id);
    Ref item = convert(value);
    Ref pair = Ref::steal(PyTuple_Pack(2, key.get(), item.get()));
    if (PyList_Append(list.get(), pair.get()) < 0) throw Raised{};
  }
  return list;
}

// ---- methods ----------------------------------------------------------------------

PyObject* create(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<1> kSig{"create", {"agent"}, 0};
    auto [agent_arg] = kSig.parse(args, kwargs);
    // An omitted agent arrives as a null pointer and an explicit None as Py_None; both give the
    // in-memory orchestrator.
    if (!agent_arg || agent_arg == Py_None)
      return make_object(PyOrchestrator{std::make_shared<OrchestratorCell>(AgentOrchestrator::new_memory())});
    PyAgent* agent = native_if<PyAgent>(agent_arg);
    if (!agent) conversion_error("agent", agent_arg, "Agent");
    return make_object(PyOrchestrator{std::make_shared<OrchestratorCell>(AgentOrchestrator::from_agent(agent->agent))});
  });
}

PyObject* spawn_subagent(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<1> kSig{"spawn_subagent", {"config"}, 1};
    auto [config_arg] = kSig.parse(args, kwargs);
    auto config = extract<SubAgentConfig>(config_arg, "config");
    // The lambda owns the config and moves it out when called, so it is mutable and good for one
    // call; locked makes just one. Converting the argument beforehand means that the lambda
    // touches no Python object.
    auto op = [config = std::move(config)](AgentOrchestrator& o) mutable {
      return o.spawn_subagent(std::move(config));
    };
    return make_subagent_handle(block_on(locked(cell_of(self), std::move(op)), "Spawn failed: {}"));
  });
}

PyObject* spawn(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<1> kSig{"spawn", {"slot"}, 1};
    auto [slot_arg] = kSig.parse(args, kwargs);
    auto slot = extract<AgentSlot>(slot_arg, "slot");
    auto op = [slot = std::move(slot)](AgentOrchestrator& o) mutable { return o.spawn(std::move(slot)); };
    return make_subagent_handle(block_on(locked(cell_of(self), std::move(op)), "Spawn failed: {}"));
  });
}

// A sequence of `AgentSlot` objects, each copied; a str is refused rather than
// read as a sequence of one-letter items.
std::vector<AgentSlot> slots_of(PyObject* value) {
  if (PyUnicode_Check(value)) argument_error("slots", "Can't extract `str` to `Vec`");
  // A set, dict or generator is refused here, since PySequence_Fast below would accept any
  // iterable.
  if (!PySequence_Check(value)) conversion_error("slots", value, "Sequence");
  // For a list or tuple this is the object itself, otherwise a new list. The item pointers below
  // are borrowed from it, so seq has to outlive the loop.
  Ref seq = Ref::steal(PySequence_Fast(value, "expected a sequence"));
  if (!seq) throw Raised{};
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<AgentSlot> slots;
  slots.reserve(static_cast<size_t>(n));
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) slots.push_back(extract<AgentSlot>(items[i], "slots"));
  return slots;
}

// The whole team run holds the orchestrator's mutex, so its other calls wait for it.
PyObject* run_team(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<3> kSig{"run_team", {"goal", "workspace", "slots"}, 3};
    auto [goal_arg, workspace_arg, slots_arg] = kSig.parse(args, kwargs);
    auto goal = extract<std::string>(goal_arg, "goal");
    auto workspace = extract_os_text<std::string>(workspace_arg, "workspace");
    auto slots = slots_of(slots_arg);
    auto op = [goal = std::move(goal), workspace = std::move(workspace),
               slots = std::move(slots)](AgentOrchestrator& o) mutable {
      return o.run_team(std::move(goal), std::move(workspace), std::move(slots));
    };
    return make_team_run_result(block_on(locked(cell_of(self), std::move(op)), "Team run failed: {}"));
  });
}

PyObject* active_count(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("active_count", args, kwargs);
    auto op = [](AgentOrchestrator& o) { return o.active_count(); };
    return to_py(uint64_t{block_on(locked(cell_of(self), op), "{}")});
  });
}

PyObject* list_subagents(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("list_subagents", args, kwargs);
    auto op = [](AgentOrchestrator& o) { return o.list_subagents(); };
    std::vector<SubAgentInfo> infos = block_on(locked(cell_of(self), op), "{}");
    // PyList_New leaves null slots, and PyList_SET_ITEM takes over the reference, hence release().
    // If making an item throws halfway, the Ref frees the list, which copes with slots still
    // empty. The engine call has ended by now, so the mutex is no longer held.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(infos.size())));
    for (size_t i = 0; i < infos.size(); ++i)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make_subagent_info(std::move(infos[i])).release());
    return list;
  });
}

PyObject* get_subagent_info(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    auto id = str_argument("get_subagent_info", "id", args, kwargs);
    auto op = [id = std::move(id)](AgentOrchestrator& o) { return o.get_subagent_info(id); };
    std::optional<SubAgentInfo> info = block_on(locked(cell_of(self), std::move(op)), "{}");
    // An empty optional is an ordinary answer and becomes None; the error path of block_on is for
    // a call that fails.
    if (!info) return none();
    return make_subagent_info(std::move(*info));
  });
}

PyObject* get_active_activities(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("get_active_activities", args, kwargs);
    auto op = [](AgentOrchestrator& o) { return o.get_active_activities(); };
    auto activities = block_on(locked(cell_of(self), op), "{}");
    return pairs_to_list(activities, [](const SubAgentActivity& a) { return make_subagent_activity(a); });
  });
}

PyObject* get_all_states(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("get_all_states", args, kwargs);
    auto op = [](AgentOrchestrator& o) { return o.get_all_states(); };
    auto states = block_on(locked(cell_of(self), op), "{}");
    return pairs_to_list(states, [](const SubAgentState& s) { return to_py(s.to_text()); });
  });
}

// Shared body of pause, resume and cancel, which differ only in name, signal and failure pattern.
// The name goes to the argument parser, so that it knows which method Python called. Whatever
// send_control yields is dropped, and success is plain None.
PyObject* control(const char* function, ControlSignal signal, const char* failure, PyObject* self, PyObject* args,
                  PyObject* kwargs) {
  return guard([&] {
    auto id = str_argument(function, "id", args, kwargs);
    auto op = [id = std::move(id), signal = std::move(signal)](AgentOrchestrator& o) {
      return o.send_control(id, signal);
    };
    block_on(locked(cell_of(self), std::move(op)), failure);
    return none();
  });
}

PyObject* pause_subagent(PyObject* self, PyObject* args, PyObject* kwargs) {
  return control("pause_subagent", ControlSignal::pause(), "Pause failed: {}", self, args, kwargs);
}

PyObject* resume_subagent(PyObject* self, PyObject* args, PyObject* kwargs) {
  return control("resume_subagent", ControlSignal::resume(), "Resume failed: {}", self, args, kwargs);
}

PyObject* cancel_subagent(PyObject* self, PyObject* args, PyObject* kwargs) {
  return control("cancel_subagent", ControlSignal::cancel(), "Cancel failed: {}", self, args, kwargs);
}

PyObject* wait_all(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("wait_all", args, kwargs);
    // Not wrapped in locked: that would hold the mutex for the whole wait, and this coroutine
    // takes the mutex itself.
    block_on(wait_all_of(cell_of(self)), "Wait failed: {}");
    return none();
  });
}

PyObject* pending_external_tasks_for(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    auto id = str_argument("pending_external_tasks_for", "subagent_id", args, kwargs);
    auto op = [id = std::move(id)](AgentOrchestrator& o) { return o.pending_external_tasks_for(id); };
    std::vector<ExternalTask> tasks = block_on(locked(cell_of(self), std::move(op)), "{}");
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(tasks.size())));
    for (size_t i = 0; i < tasks.size(); ++i)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), external_task_dict(tasks[i]).release());
    return list;
  });
}

PyObject* complete_external_task(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // The 3 makes the first three arguments required; the other two come as null when omitted, and
    // the checks below then skip their conversion.
    static constexpr Signature<5> kSig{
        "complete_external_task", {"subagent_id", "task_id", "success", "result", "error"}, 3};
    auto [id_arg, task_arg, success_arg, result_arg, error_arg] = kSig.parse(args, kwargs);
    auto id = extract<std::string>(id_arg, "subagent_id");
    auto task_id = extract<std::string>(task_arg, "task_id");
    ExternalTaskResult answer;
    answer.success = success_of(success_arg);
    std::optional<std::string> result;
    if (result_arg) from_py(result_arg, "result", result);
    if (error_arg) from_py(error_arg, "error", answer.error);
    // Text that is not JSON stands for no result, as an absent one does.
    if (result) {
      // A null callback and false for exceptions make a bad text give a discarded value instead of
      // throwing. The text {"n": 1} becomes an object, while done without quotes is not JSON and
      // ends as null, just as the text null does.
      answer.result = Json::parse(*result, nullptr, false);
      if (answer.result.is_discarded()) answer.result = nullptr;
    }
    auto op = [id = std::move(id), task_id = std::move(task_id), answer = std::move(answer)](AgentOrchestrator& o) {
      return o.complete_external_task(id, task_id, answer);
    };
    return to_py(block_on(locked(cell_of(self), std::move(op)), "{}"));
  });
}

PyObject* orchestrator_repr(PyObject*) {
  // A fixed text that takes no mutex, so printing an orchestrator does not wait for a team run.
  return guard([] { return to_py(std::string_view("Orchestrator(...)")); });
}

constexpr const char* kCreateDoc =
    "Create a new orchestrator.\n\n"
    "Args:\n"
    "    agent: Optional `Agent` instance. When provided, spawned SubAgents\n"
    "           execute real LLM calls using the agent's configuration.\n"
    "           When omitted, SubAgents run in placeholder mode.";

// The escapes are the UTF-8 bytes of one non-ASCII character. A hex escape takes in every hex
// digit that follows, so the space behind it matters: a letter from a to f there would become part
// of it.
constexpr const char* kSpawnDoc =
    "Spawn a subagent from a unified `AgentSlot` declaration.\n\n"
    "Convenience wrapper over `spawn_subagent` that accepts the unified slot\n"
    "type.  The `role` field is ignored for standalone spawning \xe2\x80\x94 use\n"
    "`run_team` for team-based workflows.";

constexpr const char* kRunTeamDoc =
    "Run a goal through a Lead \xe2\x86\x92 Worker \xe2\x86\x92 Reviewer team built from AgentSlots.\n\n"
    "The orchestrator must have been created with an agent (`create(agent)`).\n"
    "Each slot's `role` gives its place in the team; slots without a role are\n"
    "workers.  Every member works in `workspace`.  Returns a `TeamRunResult`.";

constexpr const char* kPendingDoc =
    "Return any external tasks currently waiting for the given SubAgent.\n\n"
    "Each item is a dict with keys: `task_id`, `command_type`, `payload` (JSON string), `lane`.\n"
    "Returns an empty list when no tasks are pending or the SubAgent is not found.";

constexpr const char* kCompleteDoc =
    "Complete an external task dispatched to a remote worker.\n\n"
    "Returns `True` if the task was found and completed, `False` if no\n"
    "session with the given `subagent_id` is currently registered.\n\n"
    "`result` should be a JSON-serializable object or `None`.";

}  // namespace

void add_orchestrator(PyObject* module) {
  using T = PyOrchestrator;
  TypeBuilder builder("Orchestrator", "Agent Orchestrator for main-sub agent coordination.", sizeof(Object<T>),
                      dealloc<T>);
  // With direct construction refused, create is the way to an instance. It is a static method, so
  // it gets null in place of self and ignores it, and its signature text has no $self. Its third
  // parameter does not fit PyCFunction, hence the cast by way of void (*)() and the METH_KEYWORDS
  // flag, which tells the interpreter to pass three arguments.
  builder.refuse_construction()
      .slot(Py_tp_repr, reinterpret_cast<void*>(orchestrator_repr))
      .method("create", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(create)),
              METH_VARARGS | METH_KEYWORDS | METH_STATIC, "(agent=None)", kCreateDoc)
      .method("spawn_subagent", spawn_subagent, "($self, config)", "Spawn a new SubAgent.")
      .method("spawn", spawn, "($self, slot)", kSpawnDoc)
      .method("run_team", run_team, "($self, goal, workspace, slots)", kRunTeamDoc)
      .method("active_count", active_count, "($self)", "Get active SubAgent count.")
      .method("list_subagents", list_subagents, "($self)", "Get all SubAgent information list.")
      .method("get_subagent_info", get_subagent_info, "($self, id)", "Get specific SubAgent information.")
      .method("get_active_activities", get_active_activities, "($self)", "Get all active SubAgent activities.")
      .method("get_all_states", get_all_states, "($self)", "Get all SubAgent states.")
      .method("pause_subagent", pause_subagent, "($self, id)", "Pause a SubAgent.")
      .method("resume_subagent", resume_subagent, "($self, id)", "Resume a SubAgent.")
      .method("cancel_subagent", cancel_subagent, "($self, id)", "Cancel a SubAgent.")
      .method("wait_all", wait_all, "($self)", "Wait for all SubAgents to complete.")
      .method("pending_external_tasks_for", pending_external_tasks_for, "($self, subagent_id)", kPendingDoc)
      .method("complete_external_task", complete_external_task,
              "($self, subagent_id, task_id, success, result=None, error=None)", kCompleteDoc);
  add_class<T>(module, builder);
}

}  // namespace uruz::py
