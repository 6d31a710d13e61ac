/*
 * Checks the exact JSON written for tasks, plans and goals, how tasks are read back, and how a
 * plan decides what may run next. Expected output is compared as whole text, so key order counts
 * too. The plan checks change step status through the plan and then query the same object, so each
 * expectation depends on the changes before it.
 */
#include "planning/plan.hpp"

#include <gtest/gtest.h>

#include "json/json_read.hpp"

namespace uruz {
namespace {

// The content is built from t.id because the parameter has already been moved from. Status and
// priority keep their defaults, pending and medium.
Task step(std::string id, std::vector<std::string> deps = {}) {
  Task t;
  t.id = std::move(id);
  t.content = "do " + t.id;
  t.dependencies = std::move(deps);
  return t;
}

TEST(Task, WritesOnlyThePresentOptionalKeys) {
  Task t = step("a");
  EXPECT_EQ(to_text(task_to_json(t)), R"({"id":"a","content":"do a","status":"pending","priority":"medium"})");
  t.tool = "bash";
  t.dependencies = {"x"};
  t.success_criteria = "green";
  t.status = TaskStatus::InProgress;
  t.priority = TaskPriority::High;
  EXPECT_EQ(
      to_text(task_to_json(t)),
      R"({"id":"a","content":"do a","status":"in_progress","priority":"high","tool":"bash","dependencies":["x"],"success_criteria":"green"})");
}

TEST(Task, ReadsLenientlyAndRefusesBadValues) {
  // The content is taken from description, the unknown key x is ignored, and the absent priority
  // becomes medium.
  Task t = task_from_json(parse_json(R"({"id":"1","description":"look","status":"in_progress","x":0})"));
  EXPECT_EQ(t.content, "look");
  EXPECT_EQ(t.status, TaskStatus::InProgress);
  EXPECT_EQ(t.priority, TaskPriority::Medium);
  EXPECT_FALSE(t.tool);
  EXPECT_TRUE(t.dependencies.empty());

  struct Case {
    const char* text;
    const char* error;
  };
  // Columns point at the last character of the offending token: "done" closes at column 39, the
  // second "id" at 14. A missing field is placed at the end of the last value, column 23, not at
  // the brace in column 24.
  const Case cases[] = {
      {R"({"id":"1","content":"c"})", "missing field `status` at line 1 column 23"},
      {R"({"id":"1","content":"c","status":"pending","priority":"urgent"})",
       "unknown variant `urgent`, expected one of `high`, `medium`, `low` at line 1 column 62"},
      {R"({"id":"1","content":"c","status":"done"})",
       "unknown variant `done`, expected one of `pending`, `in_progress`, `completed`, `failed`, `skipped`, `cancelled` at line 1 column 39"},
      {R"({"id":"1","id":"2","content":"c","status":"pending"})", "duplicate field `id` at line 1 column 14"},
  };
  for (const auto& c : cases) {
    try {
      task_from_json(parse_json(c.text));
      ADD_FAILURE() << c.text;
    } catch (const JsonReadError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(ExecutionPlan, ReadinessDeadlockAndProgress) {
  ExecutionPlan plan;
  plan.steps = {step("a"), step("b", {"a"})};
  auto ids = [&] {
    std::string out;
    for (const Task* t : plan.get_ready_steps()) out += t->id;
    return out;
  };
  EXPECT_EQ(ids(), "a");
  plan.mark_status("a", TaskStatus::InProgress);
  EXPECT_EQ(ids(), "");
  EXPECT_FALSE(plan.has_deadlock());  // a step is still running
  // Step b needs a completed, so once a has failed, b stays pending with nothing ready or running.
  plan.mark_status("a", TaskStatus::Failed);
  EXPECT_TRUE(plan.has_deadlock());
  // An unknown id changes nothing, so b is still the one pending step.
  plan.mark_status("nope", TaskStatus::Completed);
  EXPECT_EQ(plan.pending_count(), 1u);

  ExecutionPlan four;
  four.steps = {step("1"), step("2"), step("3"), step("4")};
  four.mark_status("1", TaskStatus::Completed);
  four.mark_status("2", TaskStatus::Completed);
  four.mark_status("3", TaskStatus::Failed);
  // Two of four steps are completed; the failed one adds nothing to progress.
  EXPECT_FLOAT_EQ(four.progress(), 0.5f);
  EXPECT_FLOAT_EQ(ExecutionPlan{}.progress(), 0.0f);
  EXPECT_FALSE(ExecutionPlan{}.has_deadlock());

  ExecutionPlan self;
  // A dependency on the step itself or on an unknown id is never met.
  self.steps = {step("s", {"s"}), step("t", {"missing"})};
  EXPECT_TRUE(self.get_ready_steps().empty());
}

TEST(ExecutionPlan, WritesItsFormAndKeepsRequiredToolsUnique) {
  ExecutionPlan plan;
  plan.goal = "g";
  plan.steps = {step("a")};
  plan.complexity = Complexity::VeryComplex;
  plan.add_required_tool("bash");
  plan.add_required_tool("read");
  plan.add_required_tool("bash");
  plan.estimated_steps = 1;
  EXPECT_EQ(
      to_text(plan_to_json(plan)),
      R"({"goal":"g","steps":[{"id":"a","content":"do a","status":"pending","priority":"medium"}],"complexity":"VeryComplex","required_tools":["bash","read"],"estimated_steps":1})");
}

TEST(AgentGoal, WritesFloatsShortestAndAbsentTimesAsNull) {
  AgentGoal goal = AgentGoal::create("ship it");
  // Widened to double, 0.7f would print as 0.699999988..., so the float's own shortest form is
  // needed.
  goal.progress = 0.7f;
  goal.created_at = 1700000000;
  EXPECT_EQ(
      to_text(goal_to_json(goal)),
      R"({"description":"ship it","success_criteria":[],"progress":0.7,"achieved":false,"created_at":1700000000,"achieved_at":null})");
  EXPECT_TRUE(f32_json(std::numeric_limits<float>::infinity()).is_null());
}

}  // namespace
}  // namespace uruz
