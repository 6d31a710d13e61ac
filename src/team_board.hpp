// `TeamTaskBoard` and `TeamTask`: a live handle on a team's shared engine task
// board, and a read-only snapshot of one of its tasks (the engine record itself,
// copied). A board handle adds no state
// of its own: every call is one operation of the engine board under the board's
// own lock, so it is safe while a team run works on the same board. Python makes
// neither class; the team, the runner and the run results hand them out. Lock held.
#pragma once

#include <Python.h>

#include <memory>
#include <string_view>

#include "agent_teams/team_task_board.hpp"
#include "py/ref.hpp"

namespace uruz::py {

struct PyTeamTaskBoard {
  std::shared_ptr<TeamTaskBoard> board;
};

// "open", "in_progress", "in_review", "done", "rejected", exactly; otherwise
// ValueError "Invalid task status '<text>'. Expected: open, in_progress,
// in_review, done, rejected".
TeamTaskStatus parse_task_status(std::string_view text);

// A new TeamTask snapshot of `task`.
Ref make_team_task(TeamTask task);
// A new list of new snapshots, in the order given.
Ref make_team_task_list(const std::vector<TeamTask>& tasks);
// A new TeamTaskBoard object on `board`.
Ref make_task_board(std::shared_ptr<TeamTaskBoard> board);

void add_team_task(PyObject* module);
void add_team_task_board(PyObject* module);

}  // namespace uruz::py
