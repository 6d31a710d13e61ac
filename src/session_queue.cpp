// The Session methods over the session's lane queue: whether there is one, the
// lanes' handler modes, the host's side of external tasks, the statistics,
// metrics and dead letters, and running Python callables as queued commands. Each
// converts its arguments first, then runs the session's queue call on the runtime
// with the interpreter lock released; records reach Python as `json.loads` would
// make them of the engine's JSON. A submit waits, still without the lock, until
// the queue answers, which its own time-outs bound; the callables themselves take
// the lock on the runtime's blocking pool.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "callbacks.hpp"
#include "error.hpp"
#include "py/args.hpp"
#include "py/blocking.hpp"
#include "py/convert.hpp"
#include "py/json_bridge.hpp"
#include "queue/queue_records.hpp"
#include "queue_config.hpp"
#include "session.hpp"
#include "session/agent_session.hpp"

namespace uruz::py {

namespace {

// The outcome a receiver carries: the command's value, or the text the caller
// raises exactly as it stands.
asio::awaitable<Json> outcome_of(QueueReceiver receiver) {
  // There are three endings: no outcome at all, an outcome without a value, and a value. Only the
  // last returns; the other two throw.
  std::optional<QueueOutcome> outcome = co_await receiver.recv();
  if (!outcome) throw Error("receiver dropped: channel closed");
  // The error text is read only when there is no value. A command that yields JSON null still has
  // a value and succeeds.
  if (!outcome->value) throw Error(fmt::format("command failed: {}", outcome->error));
  co_return std::move(*outcome->value);
}

// Every receiver in order; the first failure ends the wait and drops the rest.
asio::awaitable<std::vector<Json>> outcomes_of(std::vector<QueueReceiver> receivers) {
  std::vector<Json> values;
  values.reserve(receivers.size());
  // Waits one after another, so values[i] belongs to receivers[i]. With three receivers of which
  // the second fails, the first is awaited, the second throws, and the third is never awaited,
  // even if its command has already finished.
  for (auto& receiver : receivers) values.push_back(co_await outcome_of(std::move(receiver)));
  co_return values;
}

// Turns a JSON value into a Python object and makes sure a failure reaches Python as an exception
// that fits.
template <class J>
Ref result_to_py(const J& value) {
  try {
    return json_to_py(value);
  } catch (const Raised&) {
    // Raised means a Python error is already set. It is passed on first so that the general
    // handler cannot replace it with a RuntimeError.
    throw;
  } catch (const std::exception& e) {
    raise(PyExc_RuntimeError, fmt::format("Serialization error: {}", e.what()));
  }
}

// The engine record through `json.loads`, which must give a dict or a list.
Ref record_to_py(const OrderedJson& value, bool want_list) {
  Ref result = result_to_py(value);
  // Guards the type that the method docs promise: with want_list a dict is refused, and without it
  // a list is.
  if (want_list ? !PyList_Check(result.get()) : !PyDict_Check(result.get()))
    raise(PyExc_RuntimeError, fmt::format("Unexpected result: expected a {}, got {}", want_list ? "list" : "dict",
                                          type_name(result.get())));
  return result;
}

// Turns engine records of one type into a Python list; T has to be convertible to OrderedJson.
template <class T>
Ref records_to_py(const std::vector<T>& records) {
  // Started explicitly as an array, so that no records gives an empty list. A default JSON value
  // is null, which record_to_py would refuse.
  OrderedJson list = OrderedJson::array();
  for (const auto& record : records) list.push_back(OrderedJson(record));
  return record_to_py(list, true);
}

// The snapshot as the host reads it: each histogram's statistics without the
// engine's running sum.
OrderedJson metrics_json(const MetricsSnapshot& snapshot) {
  OrderedJson out = snapshot;
  // The loop variable is a reference, so the erase acts on the copy in out and leaves the snapshot
  // itself untouched.
  for (auto& stats : out["histograms"]) stats.erase("sum");
  return out;
}

PyObject* has_queue(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("has_queue", args, kwargs);
    // Only tests a pointer in the session's parts, so it needs no runtime call and does not wait.
    return to_py(session_of(self)->parts().lane_queue != nullptr);
  });
}

PyObject* set_lane_handler(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<3> kSig{"set_lane_handler", {"lane", "mode", "timeout_ms"}, 1};
    auto [lane_arg, mode_arg, timeout_arg] = kSig.parse(args, kwargs);
    auto lane_name = extract<std::string>(lane_arg, "lane");
    // A null pointer means the argument was omitted and selects the default. An explicit None is
    // not null and goes to extract like any other value.
    std::string mode_name = mode_arg ? extract<std::string>(mode_arg, "mode") : std::string("internal");
    uint64_t timeout_ms = timeout_arg ? extract<uint64_t>(timeout_arg, "timeout_ms") : 60000;
    // The names are parsed after all three arguments have been extracted, so a timeout_ms of the
    // wrong type is reported before an unknown lane name.
    SessionLane lane = parse_lane(lane_name);
    TaskHandlerMode mode = parse_handler_mode(mode_name);
    auto session = session_of(self);
    // Waits until the session has dealt with the change, so a failure is raised by this call and
    // not by a later one.
    block_on(session->set_lane_handler(lane, LaneHandlerConfig{mode, timeout_ms}), "{}");
    return Ref::borrow(Py_None);
  });
}

PyObject* complete_external_task(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<4> kSig{"complete_external_task", {"task_id", "success", "result", "error"}, 1};
    auto [id_arg, success_arg, result_arg, error_arg] = kSig.parse(args, kwargs);
    ExternalTaskResult answer;
    auto task_id = extract<std::string>(id_arg, "task_id");
    // Only task_id is required. A call that gives nothing else reports success with an empty
    // result.
    answer.success = success_arg ? extract<bool>(success_arg, "success") : true;
    // Set explicitly so that an omitted result, or None, reaches the waiting task as an empty
    // object and not as JSON null.
    answer.result = Json::object();
    if (result_arg && result_arg != Py_None) {
      if (!PyDict_Check(result_arg)) conversion_error("result", result_arg, "PyDict");
      try {
        // Only the JSON reader's error is reworded here, as ValueError; other errors of the
        // conversion go through as they are.
        answer.result = py_dict_to_json(result_arg);
      } catch (const JsonReadError& e) {
        raise(PyExc_ValueError, fmt::format("Invalid JSON: {}", e.what()));
      }
    }
    // Extracted as an optional string, so None is accepted and means no error text. The text is
    // passed on whatever success says.
    if (error_arg) answer.error = extract<std::optional<std::string>>(error_arg, "error");
    auto session = session_of(self);
    // The bool comes from the session, so an answer that completes no task is reported as False
    // and not as an exception.
    return to_py(block_on(session->complete_external_task(std::move(task_id), std::move(answer)), "{}"));
  });
}

PyObject* pending_external_tasks(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("pending_external_tasks", args, kwargs);
    auto session = session_of(self);
    // block_on has finished before the records are converted, so the Python objects are built with
    // the interpreter lock held.
    return records_to_py(block_on(session->pending_external_tasks(), "{}"));
  });
}

PyObject* queue_stats(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("queue_stats", args, kwargs);
    auto session = session_of(self);
    SessionQueueStats stats = block_on(session->queue_stats(), "{}");
    // The false asks for a dict: the statistics are one record, unlike the lists returned by the
    // methods on either side.
    return record_to_py(OrderedJson(stats), false);
  });
}

PyObject* dead_letters(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("dead_letters", args, kwargs);
    auto session = session_of(self);
    // Shares the path of pending_external_tasks, so an empty queue of dead letters gives an empty
    // list, not None.
    return records_to_py(block_on(session->dead_letters(), "{}"));
  });
}

PyObject* queue_metrics(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("queue_metrics", args, kwargs);
    auto session = session_of(self);
    std::optional<MetricsSnapshot> snapshot = block_on(session->queue_metrics(), "{}");
    // An absent snapshot is a normal answer, so it becomes None here and metrics_json can count on
    // having one.
    if (!snapshot) return Ref::borrow(Py_None);
    return result_to_py(metrics_json(*snapshot));
  });
}

// Waits twice: first for the queue to take the command and hand back a receiver, then for that
// receiver's outcome.
PyObject* submit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<2> kSig{"submit", {"lane", "callable"}, 2};
    auto [lane_arg, callable] = kSig.parse(args, kwargs);
    auto lane_name = extract<std::string>(lane_arg, "lane");
    // Parsed before the command is made, so an unknown lane fails without the callable being
    // wrapped or queued.
    SessionLane lane = parse_lane(lane_name);
    // The callable is wrapped here, while the interpreter lock is held. The variable has the base
    // type because the session takes commands without knowing that they are Python ones.
    std::unique_ptr<SessionCommand> command = std::make_unique<PythonCommand>(PythonRef(callable));
    auto session = session_of(self);
    // The prefix covers only a failure to queue the command. One that fails while running raises
    // through the next wait, with the text \"command failed: ...\" and no \"submit failed\" before
    // it.
    QueueReceiver receiver = block_on(session->submit(lane, std::move(command)), "submit failed: {}");
    Json value = block_on(outcome_of(std::move(receiver)), "{}");
    return result_to_py(value);
  });
}

PyObject* submit_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<2> kSig{"submit_batch", {"lane", "callables"}, 2};
    auto [lane_arg, callables_arg] = kSig.parse(args, kwargs);
    auto lane_name = extract<std::string>(lane_arg, "lane");
    // A str is a sequence too: \"ab\" would otherwise be queued as two commands, one for each
    // character.
    if (PyUnicode_Check(callables_arg)) argument_error("callables", "Can't extract `str` to `Vec`");
    // Keeps out plain iterables such as generators, which PySequence_Fast on its own would accept.
    if (!PySequence_Check(callables_arg)) conversion_error("callables", callables_arg, "Sequence");
    Ref items = Ref::steal(PySequence_Fast(callables_arg, "expected a sequence"));
    // Comes after the sequence tests, so a call with both a bad lane name and a number for
    // callables reports the callables.
    SessionLane lane = parse_lane(lane_name);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    PyObject** elements = PySequence_Fast_ITEMS(items.get());
    std::vector<std::unique_ptr<SessionCommand>> commands;
    commands.reserve(static_cast<size_t>(n));
    // One command per element, in order. The same callable listed twice gives two separate
    // commands.
    for (Py_ssize_t i = 0; i < n; ++i) commands.push_back(std::make_unique<PythonCommand>(PythonRef(elements[i])));
    auto session = session_of(self);
    // All commands are handed over in one call, and the receivers are waited on only afterwards,
    // so no command has to wait for the caller to collect an earlier result.
    std::vector<QueueReceiver> receivers =
        block_on(session->submit_batch(lane, std::move(commands)), "submit_batch failed: {}");
    // One failing command makes the whole call raise, and the values of commands that succeeded
    // are not returned.
    std::vector<Json> values = block_on(outcomes_of(std::move(receivers)), "{}");
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    // Each slot takes over the reference released to it. If a conversion raises part of the way,
    // the list is dropped with some slots still null, which list deallocation allows.
    for (size_t i = 0; i < values.size(); ++i)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), result_to_py(values[i]).release());
    return list;
  });
}

constexpr const char* kHasQueueDoc =
    "Check if this session has a lane queue configured.\n\n"
    "Returns:\n"
    "    True when the session was opened with a SessionQueueConfig.";

// The defaults named here are also written in the function and in the signature text of the method
// table; the three have to be changed together.
constexpr const char* kSetLaneHandlerDoc =
    "Configure a lane's handler mode.\n\n"
    "Args:\n"
    "    lane: \"control\", \"query\", \"execute\" or \"generate\".\n"
    "    mode: \"internal\" (default), \"external\" or \"hybrid\".\n"
    "    timeout_ms: How long the lane waits for the host when it hands work out (default 60000).";

constexpr const char* kCompleteExternalTaskDoc =
    "Complete an external task by ID.\n\n"
    "Args:\n"
    "    task_id: Id of a pending task, as listed by pending_external_tasks().\n"
    "    success: Whether the host's execution succeeded (default True).\n"
    "    result: The outcome as a dict; None stands for an empty dict.\n"
    "    error: Failure text when success is False.\n\n"
    "Returns:\n"
    "    True when a pending task with that ID was found and completed.";

constexpr const char* kPendingExternalTasksDoc =
    "Get pending external tasks.\n\n"
    "Returns:\n"
    "    A list of dicts with the keys \"task_id\", \"session_id\", \"lane\",\n"
    "    \"command_type\", \"payload\" and \"timeout_ms\".";

constexpr const char* kQueueStatsDoc =
    "Get queue statistics.\n\n"
    "Returns:\n"
    "    A dict with \"total_pending\", \"total_active\", \"external_pending\" and\n"
    "    \"lanes\" (a status dict per lane).";

constexpr const char* kDeadLettersDoc =
    "Get dead letters from the queue's DLQ.\n\n"
    "Returns:\n"
    "    A list of dicts with the keys \"command_id\", \"command_type\", \"lane_id\",\n"
    "    \"error\", \"attempts\" and \"failed_at\".";

constexpr const char* kQueueMetricsDoc =
    "Get a detailed metrics snapshot from the queue.\n\n"
    "Returns:\n"
    "    A dict with \"counters\", \"gauges\" and \"histograms\", or None when\n"
    "    metrics are not enabled.";

constexpr const char* kSubmitDoc =
    "Args:\n"
    "    lane: \"control\", \"query\", \"execute\" or \"generate\".\n"
    "    callable: Called with no arguments; returns a JSON-serializable value.\n\n"
    "Returns:\n"
    "    The callable's result as a Python object.\n\n"
    "Raises:\n"
    "    RuntimeError: When no queue is configured or the command fails.";

constexpr const char* kSubmitBatchDoc =
    "Submit a batch of Python callables to the session's lane queue.\n\n"
    "More efficient than calling `submit()` in a loop.\n\n"
    "Args:\n"
    "    lane: \"control\", \"query\", \"execute\" or \"generate\".\n"
    "    callables: A sequence of callables, each as for submit().\n\n"
    "Returns:\n"
    "    The results in input order.";

}  // namespace

// The signature texts serve only for display, as in help(). Arguments are really parsed by the
// Signature objects and null tests in the functions, so editing a default here changes nothing at
// run time. The docs are string literals, so the pointers in the table stay valid.
std::vector<SessionMethod> session_queue_methods() {
  return {
      {"has_queue", has_queue, "($self)", kHasQueueDoc},
      {"set_lane_handler", set_lane_handler, "($self, lane, mode='internal', timeout_ms=60000)", kSetLaneHandlerDoc},
      {"complete_external_task", complete_external_task, "($self, task_id, success=True, result=None, error=None)",
       kCompleteExternalTaskDoc},
      {"pending_external_tasks", pending_external_tasks, "($self)", kPendingExternalTasksDoc},
      {"queue_stats", queue_stats, "($self)", kQueueStatsDoc},
      {"dead_letters", dead_letters, "($self)", kDeadLettersDoc},
      {"queue_metrics", queue_metrics, "($self)", kQueueMetricsDoc},
      {"submit", submit, "($self, lane, callable)", kSubmitDoc},
      {"submit_batch", submit_batch, "($self, lane, callables)", kSubmitBatchDoc},
  };
}

}  // namespace uruz::py
