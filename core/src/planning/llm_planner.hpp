// Turns a prompt into planning data by asking the model: the goal and its success
// criteria, the plan's steps, and whether a goal has been reached. Each question
// is one plain model call; each has a fallback that needs no model. Stateless
// beyond its shared client; any task may use it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "planning/plan.hpp"
#include "runtime/runtime.hpp"

namespace uruz {

class LlmClient;

struct AchievementResult {
  bool achieved = false;
  float progress = 0.0f;
  std::vector<std::string> remaining_criteria;
};

class LlmPlanner {
 public:
  explicit LlmPlanner(std::shared_ptr<LlmClient> llm) : llm_(std::move(llm)) {}

  // Throw Error with "LLM call failed during ..." or "Failed to parse ... JSON from LLM response".
  asio::awaitable<ExecutionPlan> create_plan(std::string prompt) const;
  asio::awaitable<AgentGoal> extract_goal(std::string prompt) const;
  asio::awaitable<AchievementResult> check_achievement(AgentGoal goal, std::string current_state) const;

  // From the first "{" to the last "}" of the trimmed text, or the trimmed text.
  static std::string_view extract_json(std::string_view text);
  static ExecutionPlan parse_plan_response(std::string_view text);
  static AgentGoal parse_goal_response(std::string_view text);
  static AchievementResult parse_achievement_response(std::string_view text);

  static ExecutionPlan fallback_plan(const std::string& prompt);
  static AgentGoal fallback_goal(const std::string& prompt);
  // Without the model nothing can tell that a goal was reached: the verdict is
  // never "achieved", and the goal's own progress and criteria stand.
  static AchievementResult fallback_check_achievement(const AgentGoal& goal, const std::string& current_state);

 private:
  std::shared_ptr<LlmClient> llm_;
};

}  // namespace uruz
