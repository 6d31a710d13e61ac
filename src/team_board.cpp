/*
 * Gives Python its view of a team's task board. The board object shares the engine's board through
 * a pointer, so its methods act on the live board, while the tasks they return are copies that
 * later board changes do not reach. A method converts its arguments, makes its engine call and
 * turns the result into a task, a list, a plain value or None. Status names cross the border as
 * text: parse_task_status reads them and team_task_status_name writes them. The team lock plays no
 * part here.
 */
#include "team_board.hpp"

#include <fmt/format.h>

#include "py/args.hpp"
#include "py/text_form.hpp"
#include "py/type_builder.hpp"

namespace uruz::py {

// Spelling and case must match exactly. Python code that passes task.status back to by_status
// relies on these names being the ones team_task_status_name gives, so a new status needs both,
// and the error text as well.
TeamTaskStatus parse_task_status(std::string_view text) {
  if (text == "open") return TeamTaskStatus::Open;
  if (text == "in_progress") return TeamTaskStatus::InProgress;
  if (text == "in_review") return TeamTaskStatus::InReview;
  if (text == "done") return TeamTaskStatus::Done;
  if (text == "rejected") return TeamTaskStatus::Rejected;
  raise(PyExc_ValueError,
        fmt::format("Invalid task status '{}'. Expected: open, in_progress, in_review, done, rejected", text));
}

Ref make_team_task(TeamTask task) { return make_object(std::move(task)); }

Ref make_team_task_list(const std::vector<TeamTask>& tasks) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(tasks.size())));
  // PyList_SET_ITEM takes over the reference, hence release(); without it the task would be freed
  // while still in the list. If making a task fails halfway, `list` drops what was built, and the
  // slots not yet filled are null, which a list accepts when it is freed. No tasks gives an empty
  // list.
  for (size_t i = 0; i < tasks.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make_team_task(tasks[i]).release());
  return list;
}

// The pointer must not be null, since board_of dereferences it without a test.
Ref make_task_board(std::shared_ptr<TeamTaskBoard> board) { return make_object(PyTeamTaskBoard{std::move(board)}); }

namespace {

// The description is cut at 60 bytes, on a character boundary.
std::string task_repr(const TeamTask& task) {
  return fmt::format("TeamTask(id='{}', status='{}', description={})", task.id, team_task_status_name(task.status),
                     debug_form(preview(task.description, 60)));
}

// The status is an enum in the record, so it has a getter of its own instead of get_field.
PyObject* get_status(PyObject* self, void*) {
  return guard([&] { return to_py(std::string_view(team_task_status_name(native<TeamTask>(self).status))); });
}

// The reference is good for the length of one call, during which the caller keeps `self`, and with
// it the shared pointer, alive.
TeamTaskBoard& board_of(PyObject* self) { return *native<PyTeamTaskBoard>(self).board; }

Ref none() { return Ref::borrow(Py_None); }

// Turns "no such task" into None, so claim and get raise no error when they find nothing.
Ref task_or_none(std::optional<TeamTask> task) { return task ? make_team_task(std::move(*task)) : none(); }

PyObject* post(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<3> kSig{"post", {"description", "posted_by", "assign_to"}, 2};
    auto [description_arg, posted_by_arg, assign_to_arg] = kSig.parse(args, kwargs);
    auto description = extract<std::string>(description_arg, "description");
    auto posted_by = extract<std::string>(posted_by_arg, "posted_by");
    std::optional<std::string> assign_to;
    // An argument left out leaves the optional empty. An explicit None is not filtered here; the
    // conversion into a std::optional receives it.
    if (assign_to_arg) from_py(assign_to_arg, "assign_to", assign_to);
    return to_py(board_of(self).post(std::move(description), std::move(posted_by), std::move(assign_to)));
  });
}

// Choosing a task and assigning it is one engine call. Building it from by_status and a later
// update would leave a gap in which two members could pick the same task. The returned copy keeps
// its status when the task is completed later; get() fetches a newer one.
PyObject* claim(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] { return task_or_none(board_of(self).claim(str_argument("claim", "member_id", args, kwargs))); });
}

PyObject* complete(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<2> kSig{"complete", {"task_id", "result"}, 2};
    auto [task_id_arg, result_arg] = kSig.parse(args, kwargs);
    // Both arguments are converted before the board is called, so a wrong `result` leaves the task
    // as it was.
    auto task_id = extract<std::string>(task_id_arg, "task_id");
    auto result = extract<std::string>(result_arg, "result");
    return to_py(board_of(self).complete(task_id, std::move(result)));
  });
}

// Like reject, it reports a task it could not act on through the return value, not an exception,
// so callers have to test it.
PyObject* approve(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] { return to_py(board_of(self).approve(str_argument("approve", "task_id", args, kwargs))); });
}

PyObject* reject(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] { return to_py(board_of(self).reject(str_argument("reject", "task_id", args, kwargs))); });
}

PyObject* get(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] { return task_or_none(board_of(self).get(str_argument("get", "task_id", args, kwargs))); });
}

PyObject* by_status(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // An unknown name such as "closed" raises ValueError before the board is read, whereas "done"
    // with no finished task gives an empty list. The temporary string lives until the end of this
    // statement, and the parser keeps no view of it.
    TeamTaskStatus status = parse_task_status(str_argument("by_status", "status", args, kwargs));
    return make_team_task_list(board_of(self).by_status(status));
  });
}

PyObject* by_assignee(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    return make_team_task_list(board_of(self).by_assignee(str_argument("by_assignee", "member_id", args, kwargs)));
  });
}

PyObject* stats(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("stats", args, kwargs);
    // All five numbers come from a single read of the board.
    const TaskStats s = board_of(self).stats();
    // The size must equal the number of counts in the loop, because PyTuple_SET_ITEM does not
    // check its index in a release build. The order is the one promised in the method's help text:
    // two open tasks and one done give (2, 0, 0, 1, 0).
    Ref tuple = Ref::steal(PyTuple_New(5));
    size_t i = 0;
    for (size_t count : {s.open, s.in_progress, s.in_review, s.done, s.rejected})
      PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i++), to_py(uint64_t{count}).release());
    return tuple;
  });
}

// This slot also decides truth in Python: a board without tasks is false, so `if board:` does not
// test whether there is a board. It returns a plain number, not an object, and so does not go
// through guard.
Py_ssize_t board_len(PyObject* self) { return static_cast<Py_ssize_t>(board_of(self).len()); }

// The length and the counts are two reads: during a run they may disagree by a
// task in motion.
PyObject* board_repr(PyObject* self) {
  return guard([&] {
    const TeamTaskBoard& board = board_of(self);
    const size_t total = board.len();
    const TaskStats s = board.stats();
    return to_py(fmt::format("TeamTaskBoard(total={}, open={}, in_progress={}, in_review={}, done={}, rejected={})",
                             total, s.open, s.in_progress, s.in_review, s.done, s.rejected));
  });
}

}  // namespace

void add_team_task(PyObject* module) {
  TypeBuilder builder("TeamTask", "A task on the team board (read-only snapshot).", sizeof(Object<TeamTask>),
                      dealloc<TeamTask>);
  // Tasks reach Python through the board's methods alone, and the null setters keep a copy from
  // being edited in the belief that this changes the board.
  builder.refuse_construction()
      .slot(Py_tp_repr, reinterpret_cast<void*>(repr_slot_of<TeamTask, task_repr>))
      .property("id", get_field<&TeamTask::id>, nullptr, nullptr)
      .property("description", get_field<&TeamTask::description>, nullptr, nullptr)
      .property("posted_by", get_field<&TeamTask::posted_by>, nullptr, nullptr)
      .property("assigned_to", get_field<&TeamTask::assigned_to>, nullptr, nullptr)
      .property("status", get_status, nullptr, nullptr)
      .property("result", get_field<&TeamTask::result>, nullptr, nullptr)
      .property("created_at", get_field<&TeamTask::created_at>, nullptr, nullptr)
      .property("updated_at", get_field<&TeamTask::updated_at>, nullptr, nullptr);
  add_class<TeamTask>(module, builder);
}

void add_team_task_board(PyObject* module) {
  using T = PyTeamTaskBoard;
  TypeBuilder builder("TeamTaskBoard", "Shared task board for team coordination.", sizeof(Object<T>), dealloc<T>);
  // Python gets a board from Team.task_board(), which supplies the pointer the methods need.
  // Argument names and defaults stand twice, in the signature texts here and in the parsing inside
  // each function, so both have to change together.
  builder.refuse_construction()
      .slot(Py_tp_repr, reinterpret_cast<void*>(board_repr))
      .slot(Py_sq_length, reinterpret_cast<void*>(board_len))
      .method("post", post, "($self, description, posted_by, assign_to=None)",
              "Post a new task. Returns the task ID, or None if the board is full.")
      .method("claim", claim, "($self, member_id)", "Claim the next open or rejected task for a member.")
      .method("complete", complete, "($self, task_id, result)",
              "Mark a task as complete with a result. Returns True if found.")
      .method("approve", approve, "($self, task_id)",
              "Approve a task (reviewer action). Returns True if found in InReview state.")
      .method("reject", reject, "($self, task_id)",
              "Reject a task back to open (reviewer action). Returns True if found.")
      .method("get", get, "($self, task_id)", "Get a task by ID.")
      .method("by_status", by_status, "($self, status)",
              "Get all tasks with a given status string.\n\n"
              "Args:\n"
              "    status: One of \"open\", \"in_progress\", \"in_review\", \"done\", \"rejected\".")
      .method("by_assignee", by_assignee, "($self, member_id)", "Get all tasks assigned to a member.")
      .method("stats", stats, "($self)", "Summary stats as (open, in_progress, in_review, done, rejected).");
  add_class<T>(module, builder);
}

}  // namespace uruz::py
