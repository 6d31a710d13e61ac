// `TeamRunner` and `TeamRunResult`: the host's team runner, built from a `Team`
// (which it consumes) or with `create` from an `Agent`, and the outcome of a run.
// The engine runner sits behind the runner lock, an async lock of the runtime: a
// run holds it from start to end, and the runner's other methods wait for it with
// the interpreter lock released. Lock held.
#pragma once

#include <Python.h>

#include <memory>

#include "agent_teams/team_runner.hpp"
#include "py/ref.hpp"
#include "runtime/async_lock.hpp"

namespace uruz::py {

// The runner lock and the runner it guards.
struct RunnerCell {
  explicit RunnerCell(TeamRunner r) : runner(std::move(r)) {}
  runtime::AsyncMutex lock;
  TeamRunner runner;
};

struct PyTeamRunner {
  std::shared_ptr<RunnerCell> cell;
};

// A new TeamRunResult object for `result`; its task lists become snapshots on
// every read.
Ref make_team_run_result(TeamRunResult result);

void add_team_run_result(PyObject* module);
void add_team_runner(PyObject* module);

}  // namespace uruz::py
