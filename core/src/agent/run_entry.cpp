// The doors into a run: the session's prompt (plain or planned), a run over
// messages the caller built, and plan execution in waves of ready steps.
#include <algorithm>
#include <chrono>
#include <map>

#include "agent/loop.hpp"
#include "hooks/engine.hpp"
#include "hooks/events.hpp"
#include "log.hpp"
#include "planning/llm_planner.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_set.hpp"
#include "text/render.hpp"

namespace uruz {

namespace {

// Does nothing when the run has no sender. The event comes in by value and the sender is copied
// into this coroutine's frame, so both last until the send has finished.
asio::awaitable<void> send_event(const std::optional<EventSender>& tx, AgentEvent event) {
  if (!tx) co_return;
  auto copy = *tx;
  co_await copy.send_unless_closed(std::move(event));
}

// Step ids address steps; a repeated id would leave its later steps unreachable.
void make_step_ids_unique(ExecutionPlan& plan) {
  std::map<std::string, int> seen;
  for (auto& step : plan.steps) {
    // The first step with an id keeps it, so a lookup by that id still finds that step.
    if (seen[step.id]++ == 0) continue;
    std::string candidate;
    // For ids "a", "a", "a" the second step starts at 2 and becomes "a-2", the third starts at 3
    // and becomes "a-3". While a candidate is already taken, n moves on.
    int n = seen[step.id];
    do {
      candidate = fmt::format("{}-{}", step.id, n++);
    } while (seen.count(candidate));
    // Recording the new id makes a later step that already bears it count as a repeat, so that
    // step is renamed in its turn.
    seen[candidate] = 1;
    step.id = candidate;
  }
}

// Runs one step of a parallel wave as a task. The loop is taken by value because the task outlives
// the statement that starts it: the copy lives in this coroutine's frame for as long as
// execute_loop works on it.
asio::awaitable<AgentResult> run_step(AgentLoop loop, std::vector<Message> history, std::string prompt,
                                      std::optional<EventSender> tx, runtime::CancellationToken token) {
  co_return co_await loop.execute_loop(std::move(history), std::move(prompt), std::nullopt, std::move(tx),
                                       std::move(token));
}

// The 1-based position of the step, matching the numbered list put into the conversation, or 0
// when no step has the id. The first match wins, which is why ids must be unique before this is
// used.
size_t step_number(const ExecutionPlan& plan, const std::string& id) {
  for (size_t i = 0; i < plan.steps.size(); ++i)
    if (plan.steps[i].id == id) return i + 1;
  return 0;
}

}  // namespace

// Takes the planned or the plain path as the config says and wraps both in the same logs and
// hooks: the error hook after a failure, the response hook after a success. The caller sees a
// failure as the exception that was thrown.
asio::awaitable<AgentResult> AgentLoop::execute_with_session(std::vector<Message> history, std::string prompt,
                                                             std::optional<std::string> session_id,
                                                             std::optional<EventSender> event_tx,
                                                             std::optional<runtime::CancellationToken> cancel) {
  runtime::CancellationToken token = cancel ? *cancel : runtime::CancellationToken();
  log::info("qox.agent.execute started qox.session.id={} qox.agent.max_turns={}", session_id.value_or("none"),
            config_.max_tool_rounds);
  std::optional<AgentResult> result;
  std::exception_ptr failure;
  std::string failure_text;
  try {
    if (config_.planning_enabled) {
      result.emplace(co_await execute_with_planning(std::move(history), std::move(prompt), std::move(event_tx), token));
    } else {
      result.emplace(
          co_await execute_loop(std::move(history), std::move(prompt), session_id, std::move(event_tx), token));
    }
  } catch (const std::exception& e) {
    // The handler only keeps the exception; the log line and the error hook follow once it has
    // been left. Something thrown that is not a std::exception bypasses both and goes straight to
    // the caller.
    failure = std::current_exception();
    failure_text = e.what();
  }
  if (failure) {
    log::warn("qox.agent.execute failed error={}", failure_text);
    fire_on_error(session_id.value_or(""), ErrorType::Other, failure_text, Json{{"phase", "execute"}});
    // Rethrowing the kept pointer preserves the exception's real type, so a RunError still arrives
    // with the conversation it carries.
    std::rethrow_exception(failure);
  }
  log::info("qox.agent.execute completed qox.agent.tool_calls_count={} qox.llm.total_tokens={}",
            result->tool_calls_count, result->usage.total_tokens);
  if (config_.hook_executor) {
    // The payload copies what it needs from the result, which is moved out to the caller just
    // below.
    PostResponseEvent payload;
    payload.session_id = session_id.value_or("");
    payload.response_text = result->text;
    payload.tool_calls_count = result->tool_calls_count;
    payload.usage.prompt_tokens = static_cast<uint32_t>(result->usage.prompt_tokens);
    payload.usage.completion_tokens = static_cast<uint32_t>(result->usage.completion_tokens);
    payload.usage.total_tokens = static_cast<uint32_t>(result->usage.total_tokens);
    fire_post_response(HookEvent{std::move(payload)});
  }
  co_return std::move(*result);
}

asio::awaitable<AgentResult> AgentLoop::execute(std::vector<Message> history, std::string prompt,
                                                std::optional<EventSender> event_tx) {
  co_return co_await execute_with_session(std::move(history), std::move(prompt), std::nullopt, std::move(event_tx),
                                          std::nullopt);
}

// Runs over a conversation the caller has already put together. Unlike execute_with_session it
// neither plans nor fires the error and response hooks itself.
asio::awaitable<AgentResult> AgentLoop::execute_from_messages(std::vector<Message> messages,
                                                              std::optional<std::string> session_id,
                                                              std::optional<EventSender> event_tx,
                                                              std::optional<runtime::CancellationToken> cancel) {
  runtime::CancellationToken token = cancel ? *cancel : runtime::CancellationToken();
  log::info("qox.agent.execute_from_messages started qox.session.id={} qox.agent.max_turns={}",
            session_id.value_or("none"), config_.max_tool_rounds);
  std::string prompt;
  // Searching from the back makes the newest user message the run's prompt. The message also stays
  // in its place in the conversation; with no user message at all the prompt is empty.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->role == "user") {
      prompt = it->text();
      break;
    }
  try {
    AgentResult result = co_await execute_loop_inner(std::move(messages), "", std::move(prompt), std::move(session_id),
                                                     std::move(event_tx), token);
    log::info("qox.agent.execute_from_messages completed qox.agent.tool_calls_count={} qox.llm.total_tokens={}",
              result.tool_calls_count, result.usage.total_tokens);
    co_return result;
  } catch (const std::exception& e) {
    log::warn("qox.agent.execute_from_messages failed error={}", e.what());
    throw;
  }
}

// Goes from goal to plan to execution to verdict. Each question put to the planner has a fallback,
// so a std::exception from one of them is logged and the run goes on; failures of execute_plan
// itself are not caught here.
asio::awaitable<AgentResult> AgentLoop::execute_with_planning(std::vector<Message> history, std::string prompt,
                                                              std::optional<EventSender> event_tx,
                                                              runtime::CancellationToken cancel) {
  LlmPlanner planner(llm_);
  AgentEvent planning{PlanningStartEvent{prompt}};
  co_await send_event(event_tx, std::move(planning));
  std::optional<AgentGoal> goal;
  if (config_.goal_tracking) {
    try {
      goal = co_await planner.extract_goal(prompt);
    } catch (const std::exception& e) {
      log::warn("LLM goal extraction failed, using fallback: {}", e.what());
      goal = LlmPlanner::fallback_goal(prompt);
    }
    AgentEvent extracted{GoalExtractedEvent{*goal}};
    co_await send_event(event_tx, std::move(extracted));
  }
  ExecutionPlan plan;
  try {
    plan = co_await planner.create_plan(prompt);
  } catch (const std::exception& e) {
    log::warn("LLM plan creation failed, using fallback: {}", e.what());
    plan = LlmPlanner::fallback_plan(prompt);
  }
  // Done before the plan is announced, so that the ids in the planning event are the ones the
  // later step events carry. The second call inside execute_plan then finds nothing to change.
  make_step_ids_unique(plan);
  AgentEvent planned{PlanningEndEvent{plan, plan.estimated_steps}};
  co_await send_event(event_tx, std::move(planned));
  // The clock starts once the plan exists, and is read after the verdict: the reported time covers
  // the steps and the achievement check, but not goal extraction or planning.
  const auto goal_clock = std::chrono::steady_clock::now();
  AgentResult result = co_await execute_plan(std::move(history), plan, event_tx, cancel);
  if (config_.goal_tracking && goal) {
    AchievementResult verdict;
    try {
      verdict = co_await planner.check_achievement(*goal, result.text);
    } catch (const std::exception& e) {
      log::warn("LLM achievement check failed, using fallback: {}", e.what());
      verdict = LlmPlanner::fallback_check_achievement(*goal, result.text);
    }
    // A goal that was not reached sends no event and does not fail the run; the result is returned
    // either way.
    if (verdict.achieved) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - goal_clock);
      AgentEvent achieved{GoalAchievedEvent{goal->description, result.messages.size(), ms.count()}};
      co_await send_event(event_tx, std::move(achieved));
    }
  }
  co_return result;
}

// Works through the plan wave by wave. A single ready step continues the shared conversation,
// while several ready steps run side by side on copies of it and leave only a summary behind. The
// plan is taken by value because step statuses are changed in it along the way.
asio::awaitable<AgentResult> AgentLoop::execute_plan(std::vector<Message> history, ExecutionPlan plan,
                                                     std::optional<EventSender> event_tx,
                                                     runtime::CancellationToken cancel) {
  // Callers may hand in a plan that has not been through execute_with_planning, and the status
  // updates and numbers below all look steps up by id.
  make_step_ids_unique(plan);
  std::vector<Message> messages = std::move(history);
  TokenUsage usage;
  size_t tool_calls = 0;
  const uint64_t total_steps = plan.steps.size();
  size_t completed = 0;

  std::string lines;
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    if (i) lines += "\n";
    lines += fmt::format("{}. {}", i + 1, plan.steps[i].content);
  }
  // The whole plan goes in as one user message ahead of the first step, so each step prompt needs
  // to give only its own number and description.
  messages.push_back(Message::user(render("Goal: {goal}\n\nExecute the following plan step by step:\n{steps}\n",
                                          {{"goal", plan.goal}, {"steps", lines}})));

  // Called for completed steps only: a step that throws yields no result, so what it used is
  // missing from the totals.
  auto add_usage = [&](const AgentResult& r) {
    usage.prompt_tokens += r.usage.prompt_tokens;
    usage.completion_tokens += r.usage.completion_tokens;
    usage.total_tokens += r.usage.total_tokens;
    tool_calls += r.tool_calls_count;
  };
  auto step_prompt = [](size_t number, const std::string& description) {
    return render("Execute step {step_num}: {description}\n",
                  {{"step_num", std::to_string(number)}, {"description", description}});
  };

  while (true) {
    // Checked before each wave. The error carries the conversation so far, which lets the caller
    // keep the work of the finished steps.
    if (cancel.is_cancelled()) throw RunError("Operation cancelled by user", messages);
    std::vector<Task> ready;
    // The steps are copied because the plan hands out pointers, while the statuses in that same
    // plan change as the wave runs.
    for (const Task* t : plan.get_ready_steps()) ready.push_back(*t);
    if (ready.empty()) {
      // Nothing ready means the plan is finished or stuck. Steps that wait on each other, for
      // instance, stay pending for good; they are logged and the run ends with what was completed.
      if (size_t pending = plan.pending_count())
        log::warn("Plan deadlock detected: {} pending steps with unresolvable dependencies", pending);
      break;
    }
    if (ready.size() == 1) {
      const Task step = ready[0];
      const size_t number = step_number(plan, step.id);
      AgentEvent started{StepStartEvent{step.id, step.content, number, total_steps}};
      co_await send_event(event_tx, std::move(started));
      // The step has to leave the pending state, and later reach Completed or Failed, or the next
      // pass could offer it again and the loop would not end.
      plan.mark_status(step.id, TaskStatus::InProgress);
      std::optional<AgentResult> r;
      std::string failure;
      try {
        // The step gets a copy of the conversation, so a failure halfway through leaves the shared
        // one as it was before the step.
        r.emplace(
            co_await execute_loop(messages, step_prompt(number, step.content), std::nullopt, event_tx, cancel.child()));
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (r) {
        // The step's conversation replaces the shared one, so the steps after it see its messages
        // in full.
        messages = r->messages;
        add_usage(*r);
        ++completed;
        plan.mark_status(step.id, TaskStatus::Completed);
        AgentEvent ended{StepEndEvent{step.id, TaskStatus::Completed, number, total_steps}};
        co_await send_event(event_tx, std::move(ended));
      } else {
        // A cancelled run also surfaces as an exception from the step. Looking at the token first
        // keeps it from being recorded as a failed step and the plan from carrying on.
        if (cancel.is_cancelled()) throw RunError("Operation cancelled by user", messages);
        log::error("Plan step '{}' failed: {}", step.id, failure);
        plan.mark_status(step.id, TaskStatus::Failed);
        AgentEvent ended{StepEndEvent{step.id, TaskStatus::Failed, number, total_steps}};
        co_await send_event(event_tx, std::move(ended));
      }
    } else {
      // Tasks come back by task id, in whatever order they finish; this leads from there to the
      // step's id and number.
      std::map<uint64_t, std::pair<std::string, size_t>> by_task;
      // Every start event of the wave is sent before the first task is spawned, so no step's own
      // events can come ahead of its start.
      for (const auto& step : ready) {
        plan.mark_status(step.id, TaskStatus::InProgress);
        AgentEvent started{StepStartEvent{step.id, step.content, step_number(plan, step.id), total_steps}};
        co_await send_event(event_tx, std::move(started));
      }
      runtime::TaskSet<AgentResult> tasks;
      for (const auto& step : ready) {
        const size_t number = step_number(plan, step.id);
        // The step's task is a named value before it is handed over (see the co_await rule in runtime/runtime.hpp).
        AgentLoop copy = *this;
        std::string prompt = step_prompt(number, step.content);
        // Each step works on its own copy of the loop and of the conversation, so steps of one
        // wave do not see each other's messages.
        auto job = run_step(std::move(copy), messages, std::move(prompt), event_tx, cancel.child());
        uint64_t id = tasks.spawn(std::move(job));
        by_task[id] = {step.id, number};
      }
      std::vector<std::string> summary;
      // Waits for the whole wave. A failed step is marked and reported, but the others run on and
      // their results still count.
      while (auto done = co_await tasks.join_next()) {
        const auto& [id, number] = by_task[done->id];
        if (done->ok()) {
          add_usage(*done->value);
          ++completed;
          plan.mark_status(id, TaskStatus::Completed);
          summary.push_back(fmt::format("- Step {} ({}): {}", number, id, done->value->text));
          AgentEvent ended{StepEndEvent{id, TaskStatus::Completed, number, total_steps}};
          co_await send_event(event_tx, std::move(ended));
          continue;
        }
        // This text stays when the task threw something that is not a std::exception.
        std::string error = "task ended abnormally";
        try {
          std::rethrow_exception(done->error);
        } catch (const std::exception& e) {
          error = e.what();
        } catch (...) {
        }
        log::error("Plan step '{}' failed: {}", id, error);
        plan.mark_status(id, TaskStatus::Failed);
        AgentEvent ended{StepEndEvent{id, TaskStatus::Failed, number, total_steps}};
        co_await send_event(event_tx, std::move(ended));
      }
      // Looked at only after all tasks have been joined, so none is still running when the error
      // leaves.
      if (cancel.is_cancelled()) throw RunError("Operation cancelled by user", messages);
      if (!summary.empty()) {
        // Results were added in finishing order; sorting the lines as text makes the message
        // independent of which step was quickest.
        std::sort(summary.begin(), summary.end());
        std::string joined;
        for (size_t i = 0; i < summary.size(); ++i) {
          if (i) joined += "\n";
          joined += summary[i];
        }
        // The message carries only the final texts of the completed steps; their inner turns and
        // tool calls do not enter the shared conversation. If the whole wave failed, nothing is
        // added.
        messages.push_back(Message::user(
            render("The following steps were executed in parallel:\n{results}\n\nContinue with the next steps.\n",
                   {{"results", joined}})));
      }
    }
    if (config_.goal_tracking) {
      // Only completed steps count. With four steps, a first wave of one gives 0.25 and a
      // following wave of two gives 0.75; had one of those two failed, it would be 0.5.
      float progress = total_steps ? static_cast<float>(completed) / static_cast<float>(total_steps) : 0.0f;
      AgentEvent advanced{GoalProgressEvent{plan.goal, progress, completed, total_steps}};
      co_await send_event(event_tx, std::move(advanced));
    }
  }

  // A plan that got nothing done is a failed run, not an answer.
  if (total_steps > 0 && completed == 0) throw RunError("Plan execution failed: no step completed", messages);

  AgentResult result;
  if (!messages.empty()) {
    // The answer is the text of the last message, its text blocks joined by line feeds and other
    // blocks left out. After a final parallel wave with completed steps, that message is the
    // summary added above.
    std::string text;
    bool first = true;
    for (const auto& block : messages.back().content)
      if (const auto* t = block.as<ContentBlock::Text>()) {
        if (!first) text += "\n";
        text += t->text;
        first = false;
      }
    result.text = std::move(text);
  }
  // Moved only now, since the answer's text was read from the last message.
  result.messages = std::move(messages);
  result.usage = usage;
  result.tool_calls_count = tool_calls;
  co_return result;
}

}  // namespace uruz
