/*
 * Checks the Python object that make_team_run_result builds from a C++ TeamRunResult. The task
 * helper fills in fixed names and times, so each value can be recognised in the expected tuples.
 * The object goes into a script scope as "r", and Python expressions then read its lists.
 */
#include <gtest/gtest.h>

#include "python_env.hpp"
#include "team_runner.hpp"

namespace uruz::py {
namespace {

using test::eval_python;
using test::repr_of;
using test::run_python;

TeamTask task(std::string id, TeamTaskStatus status, std::string result) {
  TeamTask t;
  t.id = std::move(id);
  // Reads t.id because the parameter id has already been moved from.
  t.description = "do " + t.id;
  t.posted_by = "lead-0";
  t.assigned_to = "worker-1";
  t.status = status;
  t.result = std::move(result);
  t.created_at = 1700000000;
  t.updated_at = 1700000005;
  return t;
}

// The object other parts of the module (a team run from agent slots) hand back.
TEST(TeamRunResultObject, ShowsCountsAndGivesNewSnapshotListsPerRead) {
  Ref scope = run_python("");
  ASSERT_TRUE(scope);
  TeamRunResult result;
  for (const char* id : {"task-1", "task-2", "task-4"})
    result.done_tasks.push_back(task(id, TeamTaskStatus::Done, "ok"));
  result.rejected_tasks.push_back(task("task-3", TeamTaskStatus::Rejected, "draft"));
  result.rounds = 2;
  Ref object = make_team_run_result(std::move(result));
  EXPECT_EQ(repr_of(object.get()), "TeamRunResult(done=3, rejected=1, rounds=2)");
  PyDict_SetItemString(scope.get(), "r", object.get());
  // Both operands are alive while "is not" compares them, so True means two distinct objects and
  // not one reused address. Equal reprs show that the separate snapshots have the same content.
  Ref values = eval_python(
      "(r.rounds, [t.id for t in r.done_tasks], r.done_tasks is not r.done_tasks, "
      "r.done_tasks[0] is not r.done_tasks[0], repr(r.done_tasks) == repr(r.done_tasks))",
      scope.get());
  EXPECT_EQ(repr_of(values.get()), "(2, ['task-1', 'task-2', 'task-4'], True, True, True)");
  Ref rejected = eval_python(
      "[(t.id, t.status, t.result, t.posted_by, t.assigned_to, t.created_at, t.updated_at) for t in r.rejected_tasks]",
      scope.get());
  EXPECT_EQ(repr_of(rejected.get()), "[('task-3', 'rejected', 'draft', 'lead-0', 'worker-1', 1700000000, 1700000005)]");
}

}  // namespace
}  // namespace uruz::py
