// The Session methods for scheduled prompts: scheduling a recurring prompt,
// listing the scheduled ones and cancelling one.
// Locking: as session.hpp says for the method groups.
#include <cstdint>
#include <string>

#include "py/args.hpp"
#include "py/blocking.hpp"
#include "py/convert.hpp"
#include "py/json_bridge.hpp"
#include "py/type_builder.hpp"
#include "scheduler/cron_scheduler.hpp"
#include "session.hpp"
#include "session/agent_session.hpp"

namespace uruz::py {

namespace {

// Both arguments are required, as the 2 that ends the signature says. They are converted to C++
// values before the scheduler is called, so a wrong type schedules nothing.
PyObject* schedule_task(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<2> kSig{"schedule_task", {"prompt", "interval_secs"}, 2};
    auto [prompt_arg, interval_arg] = kSig.parse(args, kwargs);
    auto prompt = extract<std::string>(prompt_arg, "prompt");
    auto interval = extract<uint64_t>(interval_arg, "interval_secs");
    // `auto` copies the scheduler handle, so the lambda below needs neither `self` nor the
    // session's parts while the lock is released.
    auto scheduler = session_of(self)->parts().cron_scheduler;
    std::string id;
    // The `try` surrounds `without_gil` instead of sitting inside the lambda, because raising a
    // Python exception needs the interpreter lock. Exceptions other than `SchedulerError` pass
    // through to the outer `guard` call.
    try {
      // `prompt` is moved into the call and must not be read after it. `id` is declared outside
      // the `try` so that it is still there for the return.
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
    // The scheduler is asked once, without the lock. The loop below then works on that returned
    // list with the lock held, as `json_to_py` creates Python objects.
    auto tasks = without_gil([&] { return scheduler->list_tasks(); });
    // Made an array explicitly: a default JSON value is null, so with no tasks the caller would
    // otherwise not get an empty list.
    OrderedJson list = OrderedJson::array();
    for (const auto& task : tasks) list.push_back(to_json(task));
    return json_to_py(list);
  });
}

// The engine's answer is converted and returned as it is, so an id that matches no task is
// reported through the return value and raises nothing here.
PyObject* cancel_scheduled_task(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    auto task_id = str_argument("cancel_scheduled_task", "task_id", args, kwargs);
    auto scheduler = session_of(self)->parts().cron_scheduler;
    return to_py(without_gil([&] { return scheduler->cancel_task(task_id); }));
  });
}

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

// The argument names in the signature texts repeat those the functions parse, such as
// `interval_secs`. Renaming one means changing both places, and the doc text too.
std::vector<SessionMethod> session_schedule_methods() {
  return {
      {"schedule_task", schedule_task, "($self, prompt, interval_secs)", kScheduleTaskDoc},
      {"list_scheduled_tasks", list_scheduled_tasks, "($self)", kListScheduledTasksDoc},
      {"cancel_scheduled_task", cancel_scheduled_task, "($self, task_id)", kCancelScheduledTaskDoc},
  };
}

}  // namespace uruz::py
