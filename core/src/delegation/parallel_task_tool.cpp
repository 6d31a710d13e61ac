/*
 * Reads a list of tasks from the tool's JSON arguments, runs them through the task executor with a
 * bounded number in flight, and joins their outputs into one text. The tool's execute checks the
 * arguments and the nesting depth, then execute_parallel wraps the executor in a function that
 * turns expected failures into results. run_all_in_list_order starts those functions and collects
 * them as they end. Each result travels with its list position, which is how the order of the list
 * is restored afterwards.
 */
#include "delegation/parallel_task_tool.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "delegation/nested_run.hpp"
#include "error.hpp"
#include "json/json_node.hpp"
#include "json/json_read.hpp"
#include "log.hpp"
#include "runtime/task_set.hpp"
#include "uuid.hpp"

namespace uruz {

namespace {

using Positioned = std::pair<size_t, TaskResult>;

// Pairs the result with its list position, since tasks are joined in the order they end. The
// by-value run_one matters: a lambda coroutine reaches its captures through the closure object,
// and this copy stays alive in the frame until the await is over.
asio::awaitable<Positioned> run_at(size_t position, TaskParams params,
                                   std::function<asio::awaitable<TaskResult>(TaskParams)> run_one) {
  auto run = run_one(std::move(params));
  TaskResult result = co_await std::move(run);
  co_return Positioned{position, std::move(result)};
}

// Stands in for a result the executor did not deliver. The task id is made here and is not that of
// a child run.
TaskResult failed(std::string agent, std::string output) {
  TaskResult result;
  result.output = std::move(output);
  result.agent = std::move(agent);
  result.task_id = "task-" + new_uuid();
  result.success = false;
  return result;
}

}  // namespace

ParallelTaskParams parallel_task_params_from_json(const JsonNode& node) {
  // Allocated once and never deleted, so no destructor runs at program exit while another thread
  // might still be reading. The shape has a single field, which is why the callback ignores its
  // index.
  static const json::RecordShape& kShape = *new json::RecordShape{"struct ParallelTaskParams", {{"tasks"}}};
  ParallelTaskParams params;
  json::read_record(node, kShape, [&](size_t, const JsonNode& value) {
    params.tasks = json::read_list(value, [](const JsonNode& item) { return task_params_from_json(item); });
  });
  return params;
}

Json parallel_task_params_schema() {
  auto text = [](const char* description) { return Json{{"type", "string"}, {"description", description}}; };
  Json item{{"type", "object"},
            {"additionalProperties", false},
            {"properties",
             {{"agent", text("Required. Canonical agent type for this task.")},
              {"description", text("Required. Short task label for display and tracking.")},
              {"prompt", text("Required. Detailed instruction for the delegated subagent.")}}},
            {"required", Json::array({"agent", "description", "prompt"})}};
  // The schema is stricter than the reader: it forbids extra keys, which the reader skips.
  // minItems is backed by the check for an empty list in execute, because the reader accepts one.
  Json tasks{
      {"type", "array"},
      {"description", "List of tasks to execute in parallel. Each task runs as an independent subagent concurrently."},
      {"minItems", 1},
      {"items", std::move(item)}};
  Json example{{"tasks", Json::array({Json{{"agent", "explore"},
                                           {"description", "Find Rust files"},
                                           {"prompt", "List Rust files under src/."}},
                                      Json{{"agent", "explore"},
                                           {"description", "Find tests"},
                                           {"prompt", "List test files and summarize their purpose."}}})}};
  return Json{{"type", "object"},
              {"additionalProperties", false},
              {"properties", {{"tasks", std::move(tasks)}}},
              {"required", Json::array({"tasks"})},
              {"examples", Json::array({std::move(example)})}};
}

// Keeps a sliding window of running tasks rather than working in batches. With 10 tasks and
// at_once 8, positions 0 to 7 start at once, the first end starts 8 and the second starts 9. An
// at_once of 0 is raised to 1, as otherwise nothing would start and the results would be empty.
asio::awaitable<std::vector<TaskResult>> run_all_in_list_order(
    std::vector<TaskParams> tasks, std::function<asio::awaitable<TaskResult>(TaskParams)> run_one, size_t at_once) {
  runtime::TaskSet<Positioned> set;
  // A task starts only when one before it has ended: a long list holds its
  // parameters, not a running child each.
  size_t next = 0;
  // Moves the parameters out of the list, so each position may be started just once; next is the
  // first position not yet started. run_one is copied for every task.
  auto start_next = [&] {
    set.spawn(run_at(next, std::move(tasks[next]), run_one));
    ++next;
  };
  while (next < tasks.size() && next < std::max<size_t>(at_once, 1)) start_next();
  std::vector<Positioned> done;
  done.reserve(tasks.size());
  // join_next gives nothing once the set is empty. Each ended task is replaced before the next
  // join, so the set cannot run empty while the list still has tasks to start.
  while (auto outcome = co_await set.join_next()) {
    // Done before looking at the outcome, so a task that threw frees its place just like one that
    // succeeded.
    if (next < tasks.size()) start_next();
    if (outcome->value) {
      done.push_back(std::move(*outcome->value));
      continue;
    }
    const std::string why = exception_text(outcome->error);
    log::error("Parallel task panicked: {}", why);
    // The position is lost with the exception, so the largest size_t takes its place and sorts the
    // entry behind every real one.
    done.emplace_back(std::numeric_limits<size_t>::max(), failed("unknown", fmt::format("Task panicked: {}", why)));
  }
  // Positions ending as 2, max, 0, 1 come out as 0, 1, 2, max. The stable sort keeps several
  // entries at max in the order they ended.
  std::stable_sort(done.begin(), done.end(),
                   [](const Positioned& a, const Positioned& b) { return a.first < b.first; });
  std::vector<TaskResult> results;
  results.reserve(done.size());
  for (auto& [position, result] : done) results.push_back(std::move(result));
  co_return results;
}

asio::awaitable<std::vector<TaskResult>> execute_parallel(TaskExecutorPtr executor, std::vector<TaskParams> tasks,
                                                          TaskEvents parent,
                                                          std::shared_ptr<const ToolCallGuards> caller) {
  // Captures copies, because the children run in tasks of their own. A CodeError becomes a result
  // under the task's agent name; any other exception goes on to the task set and is listed as
  // agent "unknown".
  auto run_one = [executor, parent, caller](TaskParams params) -> asio::awaitable<TaskResult> {
    // Copied before params is moved away, since the catch block still needs the name.
    std::string agent = params.agent;
    try {
      auto run = executor->execute(std::move(params), parent, caller);
      // Awaited inside the try, as a failure in the child's coroutine surfaces at the await and
      // not at the call that creates it.
      co_return co_await std::move(run);
    } catch (const CodeError& e) {
      co_return failed(std::move(agent), fmt::format("Task failed: {}", e.what()));
    }
  };
  auto running = run_all_in_list_order(std::move(tasks), std::move(run_one), kParallelTasksAtOnce);
  co_return co_await std::move(running);
}

ParallelTaskTool::ParallelTaskTool(TaskExecutorPtr executor) : executor_(std::move(executor)) {}

std::string ParallelTaskTool::name() const { return "parallel_task"; }

std::string ParallelTaskTool::description() const {
  return "Execute multiple subagent tasks in parallel. All tasks run concurrently and results are returned when all "
         "complete. Built-in agents: explore (read-only codebase search), general (full access multi-step), plan "
         "(read-only planning). Custom agents from agent_dirs are also available.";
}

Json ParallelTaskTool::parameters() const { return parallel_task_params_schema(); }

// The order of the checks shows in the answer: an empty list is answered before the depth is
// looked at, so it gives "No tasks provided" even from a run that is too deep. No child has
// started when either check ends the call.
asio::awaitable<ToolOutput> ParallelTaskTool::execute(Json args, ToolContext ctx) {
  ParallelTaskParams params;
  try {
    params = parallel_task_params_from_json(JsonNode::from_value(args));
  } catch (const JsonReadError& e) {
    throw Error("Invalid parallel task parameters", {e.what()});
  }
  if (params.tasks.empty()) co_return ToolOutput::error("No tasks provided");
  check_nesting_depth(ctx.caller_guards);
  auto running = execute_parallel(executor_, std::move(params.tasks), TaskEvents{ctx.agent_event_tx, ctx.run_event_tx},
                                  ctx.caller_guards);
  std::vector<TaskResult> results = co_await std::move(running);
  std::string content = fmt::format("Executed {} tasks in parallel:\n\n", results.size());
  for (size_t k = 0; k < results.size(); ++k) {
    const TaskResult& r = results[k];
    // The number counts the sorted results from 1, so entries sorted to the end take the last
    // numbers.
    content += fmt::format("--- Task {} ({}) {} ---\n{}\n\n", k + 1, r.agent, r.success ? "[OK]" : "[ERR]", r.output);
  }
  // The call counts as a success even when tasks failed; the "[ERR]" marks in the text are what
  // tells the model.
  co_return ToolOutput::ok(std::move(content));
}

}  // namespace uruz
