/*
 * Converts tasks, plans and goals to JSON, reads tasks back, and works out from the steps'
 * statuses what a plan can do next. Dependencies name other steps by id and are looked up afresh
 * on each query, so there is no cached readiness to maintain: once mark_status sets a step to
 * Completed, the next get_ready_steps call can return the steps that waited for it. has_deadlock
 * builds on the same query.
 */
#include "planning/plan.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>

#include "json/json_read.hpp"

namespace uruz {

namespace {
// These tables are indexed by the enumerator's value, and task_from_json casts an index back to
// the enumerator. Their order must therefore match the enums in plan.hpp: InProgress is 1, hence
// "in_progress" in second place.
constexpr std::array<std::string_view, 6> kStatusNames{"pending", "in_progress", "completed",
                                                       "failed",  "skipped",     "cancelled"};
constexpr std::array<std::string_view, 3> kPriorityNames{"high", "medium", "low"};
constexpr std::array<std::string_view, 4> kComplexityNames{"Simple", "Medium", "Complex", "VeryComplex"};
}  // namespace

std::string_view task_status_text(TaskStatus status) { return kStatusNames[static_cast<size_t>(status)]; }
std::string_view task_priority_text(TaskPriority priority) { return kPriorityNames[static_cast<size_t>(priority)]; }
std::string_view complexity_text(Complexity complexity) { return kComplexityNames[static_cast<size_t>(complexity)]; }

OrderedJson task_to_json(const Task& task) {
  OrderedJson out = OrderedJson::object();
  out["id"] = task.id;
  out["content"] = task.content;
  out["status"] = task_status_text(task.status);
  out["priority"] = task_priority_text(task.priority);
  // The optional fields are left out when unset or empty; task_from_json marks the same keys as
  // Defaulted, so such a task can be read back.
  if (task.tool) out["tool"] = *task.tool;
  if (!task.dependencies.empty()) out["dependencies"] = task.dependencies;
  if (task.success_criteria) out["success_criteria"] = *task.success_criteria;
  return out;
}

Task task_from_json(const JsonNode& node) {
  using json::Presence;
  static const json::RecordShape& shape = *new json::RecordShape{"struct Task",
                                                                 {{"id"},
                                                                  {"content"},
                                                                  {"status"},
                                                                  {"priority", Presence::Defaulted},
                                                                  {"tool", Presence::Defaulted},
                                                                  {"dependencies", Presence::Defaulted},
                                                                  {"success_criteria", Presence::Defaulted}}};
  // "description" is another name for "content": read it as such when "content"
  // itself is not given.
  JsonNode renamed;
  // The tree is copied only when a key has to be renamed. `renamed` is declared outside the branch
  // because `source` may point to it until the record is read.
  const JsonNode* source = &node;
  if (node.is_object() && !node.find("content") && node.find("description")) {
    renamed = node;
    for (auto& member : renamed.members)
      if (member.key == "description") member.key = "content";
    source = &renamed;
  }
  Task task;
  json::read_record(*source, shape, [&](size_t field, const JsonNode& v) {
    switch (field) {
      case 0: task.id = json::read_string(v); break;
      case 1: task.content = json::read_string(v); break;
      case 2: task.status = static_cast<TaskStatus>(json::read_variant_name(v, kStatusNames)); break;
      case 3: task.priority = static_cast<TaskPriority>(json::read_variant_name(v, kPriorityNames)); break;
      case 4: task.tool = json::read_optional<std::string>(&v, json::read_string); break;
      case 5:
        // An explicit null counts as no dependencies, the same as a missing key.
        if (!v.is_null()) task.dependencies = json::read_string_list(v);
        break;
      case 6: task.success_criteria = json::read_optional<std::string>(&v, json::read_string); break;
    }
  });
  return task;
}

namespace {
// The first match wins, as in mark_status, so with duplicate ids both act on the same step.
// Returns null for an unknown id.
const Task* find_step(const std::vector<Task>& steps, std::string_view id) {
  for (const auto& step : steps)
    if (step.id == id) return &step;
  return nullptr;
}
}  // namespace

// The pointers refer to elements of `steps`, so adding or removing steps can leave them dangling.
// With step-1 Completed, step-2 waiting on step-1 and step-3 waiting on step-2, only step-2 is
// returned.
std::vector<const Task*> ExecutionPlan::get_ready_steps() const {
  std::vector<const Task*> ready;
  for (const auto& step : steps) {
    if (step.status != TaskStatus::Pending) continue;
    bool satisfied = true;
    for (const auto& dep : step.dependencies) {
      const Task* d = find_step(steps, dep);
      // Only Completed satisfies a dependency. One that is Failed, Skipped or Cancelled, or whose
      // id is not in the plan, holds the step back.
      if (!d || d->status != TaskStatus::Completed) {
        satisfied = false;
        break;
      }
    }
    if (satisfied) ready.push_back(&step);
  }
  return ready;
}

void ExecutionPlan::mark_status(std::string_view id, TaskStatus status) {
  for (auto& step : steps) {
    if (step.id == id) {
      step.status = status;
      return;
    }
  }
}

size_t ExecutionPlan::pending_count() const {
  size_t n = 0;
  for (const auto& step : steps) n += step.status == TaskStatus::Pending ? 1 : 0;
  return n;
}

// A plan with nothing pending is finished, not stuck, and a running step may still unblock others,
// so both cases are ruled out first. If step-1 has Failed and step-2 depends on it, the result is
// true.
bool ExecutionPlan::has_deadlock() const {
  if (pending_count() == 0) return false;
  for (const auto& step : steps)
    if (step.status == TaskStatus::InProgress) return false;
  return get_ready_steps().empty();
}

float ExecutionPlan::progress() const {
  if (steps.empty()) return 0.0f;
  size_t done = 0;
  for (const auto& step : steps) done += step.status == TaskStatus::Completed ? 1 : 0;
  // The casts come before the division, as integer division would turn 1 of 4 into 0 instead of
  // 0.25. Failed, skipped and cancelled steps still count in the total, so a plan containing one
  // stays below 1.
  return static_cast<float>(done) / static_cast<float>(steps.size());
}

// Keeps the names unique and in the order first added.
void ExecutionPlan::add_required_tool(std::string name) {
  for (const auto& t : required_tools)
    if (t == name) return;
  required_tools.push_back(std::move(name));
}

OrderedJson plan_to_json(const ExecutionPlan& plan) {
  OrderedJson out = OrderedJson::object();
  out["goal"] = plan.goal;
  OrderedJson steps = OrderedJson::array();
  for (const auto& step : plan.steps) steps.push_back(task_to_json(step));
  out["steps"] = std::move(steps);
  out["complexity"] = complexity_text(plan.complexity);
  out["required_tools"] = plan.required_tools;
  out["estimated_steps"] = plan.estimated_steps;
  return out;
}

AgentGoal AgentGoal::create(std::string description) {
  AgentGoal goal;
  goal.description = std::move(description);
  // Wall-clock time in whole seconds since the epoch; fractions are dropped.
  goal.created_at =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return goal;
}

OrderedJson goal_to_json(const AgentGoal& goal) {
  OrderedJson out = OrderedJson::object();
  out["description"] = goal.description;
  out["success_criteria"] = goal.success_criteria;
  out["progress"] = to_ordered(f32_json(goal.progress));
  out["achieved"] = goal.achieved;
  out["created_at"] = goal.created_at;
  // Written as null while unset, so the key is present either way, unlike the optional fields of a
  // task.
  out["achieved_at"] = goal.achieved_at ? OrderedJson(*goal.achieved_at) : OrderedJson(nullptr);
  return out;
}

}  // namespace uruz
