/*
 * Keeps a team's tasks in one vector, in posting order, behind one lock. A task enters through
 * `post`, is taken by `claim`, handed in by `complete` and judged by `approve` or `reject`; a
 * rejected task can be claimed again, so it may go round several times. Queries give copies, so a
 * caller holds no reference into the vector once the lock is released.
 */
#include "agent_teams/team_task_board.hpp"

#include <fmt/format.h>

#include "utc_time.hpp"

namespace uruz {

namespace {

int64_t now_seconds() { return UtcTime::now().seconds; }

// Keeps the order of `tasks`. Callers hold the board's lock while `pred` runs, so `pred` must not
// call back into the board.
template <class Pred>
std::vector<TeamTask> copies_where(const std::vector<TeamTask>& tasks, Pred pred) {
  std::vector<TeamTask> out;
  for (const auto& task : tasks)
    if (pred(task)) out.push_back(task);
  return out;
}

}  // namespace

const char* team_role_name(TeamRole role) {
  switch (role) {
    case TeamRole::Lead: return "lead";
    case TeamRole::Worker: return "worker";
    case TeamRole::Reviewer: return "reviewer";
  }
  // Reached only for a value outside the enumerators. With no default case, a compiler that warns
  // on switches can report a new role left out above.
  return "worker";
}

const char* team_task_status_name(TeamTaskStatus status) {
  switch (status) {
    case TeamTaskStatus::Open: return "open";
    case TeamTaskStatus::InProgress: return "in_progress";
    case TeamTaskStatus::InReview: return "in_review";
    case TeamTaskStatus::Done: return "done";
    case TeamTaskStatus::Rejected: return "rejected";
  }
  return "open";
}

TeamTaskBoard::TeamTaskBoard(size_t max_tasks) : max_tasks_(max_tasks) {}

std::optional<std::string> TeamTaskBoard::post(std::string description, std::string posted_by,
                                               std::optional<std::string> assign_to) {
  auto tasks = write_or_recover(tasks_);
  // Checked before a number is taken, so a refused post leaves no gap in the ids. With a maximum
  // of 2, the third post gives nullopt even when both earlier tasks are done.
  if (tasks->size() >= max_tasks_) return std::nullopt;
  uint64_t n;
  {
    std::lock_guard lock(sequence_mutex_);
    n = next_sequence_++;
  }
  const int64_t now = now_seconds();
  TeamTask task;
  task.id = fmt::format("task-{}", n);
  task.description = std::move(description);
  task.posted_by = std::move(posted_by);
  // A task posted for a member skips the open state, so `claim` passes over it until a reviewer
  // rejects it; then any member may take it.
  task.status = assign_to ? TeamTaskStatus::InProgress : TeamTaskStatus::Open;
  task.assigned_to = std::move(assign_to);
  task.created_at = now;
  task.updated_at = now;
  tasks->push_back(std::move(task));
  // `task` has been moved from, so the id is copied out of the stored element, while the lock is
  // still held.
  return tasks->back().id;
}

std::optional<TeamTask> TeamTaskBoard::claim(const std::string& member_id) {
  auto tasks = write_or_recover(tasks_);
  for (auto& task : *tasks) {
    // Open and rejected tasks rank alike, by position: with task-1 rejected and task-2 open, the
    // next claim gets task-1.
    if (task.status != TeamTaskStatus::Open && task.status != TeamTaskStatus::Rejected) continue;
    task.status = TeamTaskStatus::InProgress;
    task.assigned_to = member_id;
    task.updated_at = now_seconds();
    return task;
  }
  return std::nullopt;
}

bool TeamTaskBoard::complete(const std::string& task_id, std::string result) {
  auto tasks = write_or_recover(tasks_);
  for (auto& task : *tasks) {
    if (task.id != task_id) continue;
    // The assignee stays set, so `by_assignee` still finds the task in review and after approval.
    task.status = TeamTaskStatus::InReview;
    task.result = std::move(result);
    task.updated_at = now_seconds();
    return true;
  }
  return false;
}

bool TeamTaskBoard::review(const std::string& task_id, TeamTaskStatus to) {
  auto tasks = write_or_recover(tasks_);
  for (auto& task : *tasks) {
    // Only a task in review can be judged, so a second verdict on the same task finds nothing and
    // gives false.
    if (task.id != task_id || task.status != TeamTaskStatus::InReview) continue;
    task.status = to;
    if (to == TeamTaskStatus::Rejected) task.assigned_to.reset();
    task.updated_at = now_seconds();
    return true;
  }
  return false;
}

bool TeamTaskBoard::approve(const std::string& task_id) { return review(task_id, TeamTaskStatus::Done); }

bool TeamTaskBoard::reject(const std::string& task_id) { return review(task_id, TeamTaskStatus::Rejected); }

std::optional<TeamTask> TeamTaskBoard::get(const std::string& task_id) const {
  auto tasks = read_or_recover(tasks_);
  for (const auto& task : *tasks)
    if (task.id == task_id) return task;
  return std::nullopt;
}

std::vector<TeamTask> TeamTaskBoard::by_status(TeamTaskStatus status) const {
  auto tasks = read_or_recover(tasks_);
  return copies_where(*tasks, [status](const TeamTask& t) { return t.status == status; });
}

std::vector<TeamTask> TeamTaskBoard::by_assignee(const std::string& member_id) const {
  auto tasks = read_or_recover(tasks_);
  // An unassigned task has an empty optional, which equals no member id, not even an empty one.
  return copies_where(*tasks, [&member_id](const TeamTask& t) { return t.assigned_to == member_id; });
}

// Counts under a single lock, so the five numbers describe one moment and add up to the size of
// the board.
TaskStats TeamTaskBoard::stats() const {
  auto tasks = read_or_recover(tasks_);
  TaskStats stats;
  for (const auto& task : *tasks) {
    switch (task.status) {
      case TeamTaskStatus::Open: ++stats.open; break;
      case TeamTaskStatus::InProgress: ++stats.in_progress; break;
      case TeamTaskStatus::InReview: ++stats.in_review; break;
      case TeamTaskStatus::Done: ++stats.done; break;
      case TeamTaskStatus::Rejected: ++stats.rejected; break;
    }
  }
  return stats;
}

size_t TeamTaskBoard::len() const { return read_or_recover(tasks_)->size(); }

}  // namespace uruz
