// Plans and goals: a goal broken into steps (`Task`s) with dependencies, which the
// planner builds, plan execution drives and the event stream carries. `Task` is also
// the entry of a session's task list. Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace uruz {

class JsonNode;

enum class TaskStatus { Pending, InProgress, Completed, Failed, Skipped, Cancelled };
enum class TaskPriority { High, Medium, Low };
enum class Complexity { Simple, Medium, Complex, VeryComplex };

// "pending", "in_progress", ...; also the display form.
std::string_view task_status_text(TaskStatus status);
std::string_view task_priority_text(TaskPriority priority);
// "Simple", "Medium", "Complex", "VeryComplex".
std::string_view complexity_text(Complexity complexity);

struct Task {
  std::string id;
  std::string content;
  TaskStatus status = TaskStatus::Pending;
  TaskPriority priority = TaskPriority::Medium;
  std::optional<std::string> tool;
  std::vector<std::string> dependencies;
  std::optional<std::string> success_criteria;
};

OrderedJson task_to_json(const Task& task);
// Accepts "description" for "content"; throws JsonReadError.
Task task_from_json(const JsonNode& node);

struct ExecutionPlan {
  std::string goal;
  std::vector<Task> steps;
  Complexity complexity = Complexity::Simple;
  std::vector<std::string> required_tools;
  uint64_t estimated_steps = 0;

  // Pending steps whose dependencies are all completed, in plan order.
  std::vector<const Task*> get_ready_steps() const;
  // Sets the status of the first step with `id`; nothing when there is none.
  void mark_status(std::string_view id, TaskStatus status);
  size_t pending_count() const;
  // Steps are pending, none is ready and none is in progress: nothing can move.
  bool has_deadlock() const;
  // Completed steps / all steps; 0 for an empty plan.
  float progress() const;
  void add_required_tool(std::string name);
};

OrderedJson plan_to_json(const ExecutionPlan& plan);

struct AgentGoal {
  std::string description;
  std::vector<std::string> success_criteria;
  float progress = 0.0f;
  bool achieved = false;
  int64_t created_at = 0;
  std::optional<int64_t> achieved_at;

  // A fresh goal created now.
  static AgentGoal create(std::string description);
};

OrderedJson goal_to_json(const AgentGoal& goal);

}  // namespace uruz
