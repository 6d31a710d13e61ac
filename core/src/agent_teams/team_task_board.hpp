// The task board of a team: the tasks a lead posted, which member works on which,
// the results handed in and the reviewer's verdicts. Tasks are never removed; the
// board holds at most `max_tasks` tasks ever posted. Shared by std::shared_ptr
// between the team, its runner, the worker tasks and the host; every operation
// takes the board's lock for its whole length, so any thread may call any of them
// and two members claiming at once never get the same task.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sync/rw_lock.hpp"

namespace uruz {

enum class TeamRole { Lead, Worker, Reviewer };
enum class TeamTaskStatus { Open, InProgress, InReview, Done, Rejected };

// "lead", "worker", "reviewer".
const char* team_role_name(TeamRole role);
// "open", "in_progress", "in_review", "done", "rejected".
const char* team_task_status_name(TeamTaskStatus status);

struct TeamTask {
  std::string id;  // "task-{n}"
  std::string description;
  std::string posted_by;
  std::optional<std::string> assigned_to;
  std::optional<std::string> result;  // the last result handed in
  int64_t created_at = 0;             // whole seconds since the epoch, UTC
  int64_t updated_at = 0;             // the last change of status
  TeamTaskStatus status = TeamTaskStatus::Open;
};

// The number of tasks in each status.
struct TaskStats {
  size_t open = 0;
  size_t in_progress = 0;
  size_t in_review = 0;
  size_t done = 0;
  size_t rejected = 0;

  bool operator==(const TaskStats&) const = default;
  // Whether anything is left to do or to review.
  bool outstanding() const { return open + in_progress + in_review + rejected > 0; }
};

class TeamTaskBoard {
 public:
  explicit TeamTaskBoard(size_t max_tasks);

  // Appends a task (in progress for `assign_to` when given, else open) and gives
  // its id; nullopt on a full board, which then changes nothing and takes no number.
  std::optional<std::string> post(std::string description, std::string posted_by,
                                  std::optional<std::string> assign_to = std::nullopt);
  // The first open or rejected task, in posting order, now in progress for `member_id`.
  std::optional<TeamTask> claim(const std::string& member_id);
  // Puts the task in review with `result`, whatever its status; false for an unknown id.
  bool complete(const std::string& task_id, std::string result);
  // A task in review becomes done; false when there is no such task in review.
  bool approve(const std::string& task_id);
  // A task in review becomes rejected and loses its assignee (its result stays).
  bool reject(const std::string& task_id);

  std::optional<TeamTask> get(const std::string& task_id) const;
  std::vector<TeamTask> by_status(TeamTaskStatus status) const;
  std::vector<TeamTask> by_assignee(const std::string& member_id) const;
  TaskStats stats() const;
  size_t len() const;
  size_t max_tasks() const { return max_tasks_; }

 private:
  // The task with `task_id` in `status` (any status when none) moves to `to`.
  bool review(const std::string& task_id, TeamTaskStatus to);

  const size_t max_tasks_;
  RwLock<std::vector<TeamTask>> tasks_;
  // Taken only by `post`, inside the task lock.
  std::mutex sequence_mutex_;
  uint64_t next_sequence_ = 1;
};

}  // namespace uruz
