/*
 * Asks the model for a plan, a goal or a verdict on a goal, and reads the JSON in its reply into
 * the matching type. The three coroutines share one path: ask() makes the call under a fixed
 * system prompt, then a static parser reads the reply through parse_or(), so an Error carries
 * context saying which of the two stages failed. The fallback functions build the same types from
 * the prompt or goal alone. No coroutine here calls them; turning to one after an Error is left to
 * the caller.
 */
#include "planning/llm_planner.hpp"

#include <algorithm>

#include "json/json_read.hpp"
#include "llm/client.hpp"
#include "text/ascii_space.hpp"
#include "text/render.hpp"

namespace uruz {

namespace {

// The keys named here must match the record shapes in parse_plan_response. A step's "description"
// ends up in Task::content.
constexpr std::string_view kPlanSystem =
    "You are a planning assistant. Given a task description, create a structured execution plan. Respond with JSON "
    "only, no markdown fences. Use this schema:\n{\"goal\": \"...\", \"complexity\": "
    "\"Simple|Medium|Complex|VeryComplex\", \"steps\": [{\"id\": \"step-1\", \"description\": \"...\", \"tool\": "
    "\"bash|read|write|...\", \"dependencies\": [], \"success_criteria\": \"...\"}], \"required_tools\": [\"bash\", "
    "\"read\"]}\n";
constexpr std::string_view kGoalSystem =
    "You are a goal extraction assistant. Given a task description, extract the primary goal and measurable success "
    "criteria. Respond with JSON only, no markdown fences. Use this schema:\n{\"description\": \"...\", "
    "\"success_criteria\": [\"criterion 1\", \"criterion 2\"]}\n";
constexpr std::string_view kAchievementSystem =
    "You are an evaluation assistant. Given a goal with success criteria and the current state, evaluate progress. "
    "Respond with JSON only, no markdown fences. Use this schema:\n{\"achieved\": true|false, \"progress\": 0.0-1.0, "
    "\"remaining_criteria\": [\"...\"]}\n";

// The client, question and failure text are taken by value, so the coroutine frame owns them while
// it is suspended. `system` is only a view and must refer to storage that outlives the call, as
// the constants above do.
asio::awaitable<std::string> ask(std::shared_ptr<LlmClient> llm, std::string_view system, std::string question,
                                 std::string failure) {
  std::optional<Error> error;
  std::string text;
  try {
    // The lists are built first (see the co_await rule in runtime/runtime.hpp).
    std::vector<Message> messages;
    messages.push_back(Message::user(std::move(question)));
    ToolList no_tools;
    LlmResponse response = co_await llm->complete(std::move(messages), std::string(system), std::move(no_tools));
    // Taken inside the try block, so that a failure while extracting the text gets the same
    // context as a failed call.
    text = response.text();
  } catch (const std::exception& e) {
    error = Error::from(e);
  }
  if (error) throw error->context(failure);
  co_return text;
}

// Runs `read` on the JSON found in `text` and returns whatever `read` returns, which lets one
// helper serve all three result types. Extraction, parsing and reading share the try block, so
// malformed JSON and a record that does not fit its shape both surface as an Error with `failure`
// as context.
template <class F>
auto parse_or(std::string_view text, const char* failure, F read) -> decltype(read(std::declval<const JsonNode&>())) {
  try {
    return read(parse_json(LlmPlanner::extract_json(text)));
  } catch (const std::exception& e) {
    throw Error::from(e).context(failure);
  }
}

}  // namespace

// The result is a view into `text`, so the caller's buffer must outlive it. Searching for the last
// closing brace keeps nested objects whole: a fenced reply holding {"a":{"b":1}} yields exactly
// that object, without the fence.
std::string_view LlmPlanner::extract_json(std::string_view text) {
  std::string_view trimmed = text::trim_ascii_space(text);
  auto open = trimmed.find('{');
  auto close = trimmed.rfind('}');
  // For "} {" the opening brace is at 2 and the closing one at 0. Without the order check the
  // length would wrap around; instead the trimmed text goes to the parser as it is.
  if (open != std::string_view::npos && close != std::string_view::npos && close >= open)
    return trimmed.substr(open, close - open + 1);
  return trimmed;
}

ExecutionPlan LlmPlanner::parse_plan_response(std::string_view text) {
  using json::Presence;
  return parse_or(text, "Failed to parse plan JSON from LLM response", [](const JsonNode& node) {
    ExecutionPlan plan;
    std::vector<std::string> tools;
    // Built once on first use and never destroyed, so the reference stays valid even during
    // program exit. The callback's `field` is a position in this list, so the list and the switch
    // must change together.
    static const json::RecordShape& shape = *new json::RecordShape{
        "struct PlanResponse", {{"goal"}, {"complexity"}, {"steps"}, {"required_tools", Presence::Defaulted}}};
    static const json::RecordShape& step_shape = *new json::RecordShape{"struct StepResponse",
                                                                        {{"id"},
                                                                         {"description"},
                                                                         {"tool", Presence::Defaulted},
                                                                         {"dependencies", Presence::Defaulted},
                                                                         {"success_criteria", Presence::Defaulted}}};
    json::read_record(node, shape, [&](size_t field, const JsonNode& v) {
      switch (field) {
        case 0: plan.goal = json::read_string(v); break;
        case 1: {
          std::string c = json::read_string(v);
          // An unrecognised name is not an error: "complex" in lower case, for instance, becomes
          // Medium.
          plan.complexity = c == "Simple"        ? Complexity::Simple
                            : c == "Complex"     ? Complexity::Complex
                            : c == "VeryComplex" ? Complexity::VeryComplex
                                                 : Complexity::Medium;
          break;
        }
        case 2:
          plan.steps = json::read_list(v, [](const JsonNode& s) {
            // The step shape has no status or priority, so each step starts as Pending with Medium
            // priority.
            Task task;
            json::read_record(s, step_shape, [&](size_t f, const JsonNode& sv) {
              switch (f) {
                case 0: task.id = json::read_string(sv); break;
                case 1: task.content = json::read_string(sv); break;
                case 2: task.tool = json::read_optional<std::string>(&sv, json::read_string); break;
                case 3: task.dependencies = json::read_string_list(sv); break;
                case 4: task.success_criteria = json::read_optional<std::string>(&sv, json::read_string); break;
              }
            });
            return task;
          });
          break;
        case 3: tools = json::read_string_list(v); break;
      }
    });
    // Goes through add_required_tool to drop repeats: "bash", "read", "bash" becomes "bash",
    // "read".
    for (auto& t : tools) plan.add_required_tool(std::move(t));
    // Counted from the steps actually read; the reply is not asked for an estimate.
    plan.estimated_steps = plan.steps.size();
    return plan;
  });
}

AgentGoal LlmPlanner::parse_goal_response(std::string_view text) {
  return parse_or(text, "Failed to parse goal JSON from LLM response", [](const JsonNode& node) {
    // Collected in locals first, because AgentGoal::create needs the description and also stamps
    // the creation time. The goal is therefore dated when the reply is parsed, with progress 0 and
    // not achieved.
    std::string description;
    std::vector<std::string> criteria;
    json::read_record(node, json::RecordShape{"struct GoalResponse", {{"description"}, {"success_criteria"}}},
                      [&](size_t field, const JsonNode& v) {
                        if (field == 0) description = json::read_string(v);
                        else criteria = json::read_string_list(v);
                      });
    AgentGoal goal = AgentGoal::create(std::move(description));
    goal.success_criteria = std::move(criteria);
    return goal;
  });
}

AchievementResult LlmPlanner::parse_achievement_response(std::string_view text) {
  return parse_or(text, "Failed to parse achievement JSON from LLM response", [](const JsonNode& node) {
    AchievementResult result;
    json::read_record(
        node,
        json::RecordShape{"struct AchievementResponse",
                          {{"achieved"}, {"progress"}, {"remaining_criteria", json::Presence::Defaulted}}},
        [&](size_t field, const JsonNode& v) {
          switch (field) {
            case 0: result.achieved = json::read_bool(v); break;
            // Holds progress to the range asked for in the prompt: 1.4 becomes 1 and -0.2 becomes
            // 0. It is not reconciled with `achieved`, which is taken as the model gave it.
            case 1: result.progress = std::clamp(json::read_f32(v), 0.0f, 1.0f); break;
            case 2: result.remaining_criteria = json::read_string_list(v); break;
          }
        });
    return result;
  });
}

// The body starts only when awaited and then reads llm_ through `this`, so the planner must
// outlive the awaitable. `reply` is a local because the parser works on a view of it.
asio::awaitable<ExecutionPlan> LlmPlanner::create_plan(std::string prompt) const {
  std::string reply = co_await ask(llm_, kPlanSystem, std::move(prompt), "LLM call failed during plan creation");
  co_return parse_plan_response(reply);
}

asio::awaitable<AgentGoal> LlmPlanner::extract_goal(std::string prompt) const {
  std::string reply = co_await ask(llm_, kGoalSystem, std::move(prompt), "LLM call failed during goal extraction");
  co_return parse_goal_response(reply);
}

asio::awaitable<AchievementResult> LlmPlanner::check_achievement(AgentGoal goal, std::string current_state) const {
  std::string criteria;
  // Joins the criteria with separators only between them: "builds" and "tests pass" become
  // "builds; tests pass", and an empty list leaves the field blank.
  for (size_t i = 0; i < goal.success_criteria.size(); ++i) {
    if (i) criteria += "; ";
    criteria += goal.success_criteria[i];
  }
  std::string question =
      fmt::format("Goal: {}\nSuccess Criteria: {}\nCurrent State: {}", goal.description, criteria, current_state);
  std::string reply =
      co_await ask(llm_, kAchievementSystem, std::move(question), "LLM call failed during achievement check");
  co_return parse_achievement_response(reply);
}

// Sizes the plan by the prompt's length in bytes, not characters. The upper bounds are exclusive:
// 49 bytes gives Simple with 2 steps, 50 gives Medium with 4, and 300 gives VeryComplex with 10.
// The steps carry no dependencies, so get_ready_steps returns them all at once.
ExecutionPlan LlmPlanner::fallback_plan(const std::string& prompt) {
  ExecutionPlan plan;
  plan.goal = prompt;
  size_t steps;
  if (prompt.size() < 50) {
    plan.complexity = Complexity::Simple;
    steps = 2;
  } else if (prompt.size() < 150) {
    plan.complexity = Complexity::Medium;
    steps = 4;
  } else if (prompt.size() < 300) {
    plan.complexity = Complexity::Complex;
    steps = 7;
  } else {
    plan.complexity = Complexity::VeryComplex;
    steps = 10;
  }
  for (size_t n = 1; n <= steps; ++n) {
    Task task;
    // Ids count from 1, in the same "step-1" form that the plan prompt shows the model.
    task.id = fmt::format("step-{}", n);
    task.content = render("Execute step {step_num} of the plan\n", {{"step_num", std::to_string(n)}});
    plan.steps.push_back(std::move(task));
  }
  plan.estimated_steps = steps;
  return plan;
}

AgentGoal LlmPlanner::fallback_goal(const std::string& prompt) {
  AgentGoal goal = AgentGoal::create(prompt);
  goal.success_criteria = {"Task is completed successfully", "All requirements are met"};
  return goal;
}

// The state text is ignored, so the result depends on the goal alone, and all its criteria are
// reported as remaining, whatever its progress.
AchievementResult LlmPlanner::fallback_check_achievement(const AgentGoal& goal, const std::string&) {
  AchievementResult result;
  result.achieved = false;
  result.progress = goal.progress;
  result.remaining_criteria = goal.success_criteria;
  return result;
}

}  // namespace uruz
