// The tool "parallel_task": runs a list of delegated tasks as child runs, at most
// kParallelTasksAtOnce at a time (its description names the number), waits for
// every one, and answers with their outputs in list order.
// Registered as a built-in tool of every session beside "task", sharing its task
// executor; any task may call it, several at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "delegation/task_executor.hpp"
#include "tools/tool.hpp"

namespace uruz {

inline constexpr size_t kParallelTasksAtOnce = 8;

struct ParallelTaskParams {
  std::vector<TaskParams> tasks;
};

// An object with "tasks" (other keys skipped) or an array holding just the list;
// each element read as TaskParams. Throws JsonReadError.
ParallelTaskParams parallel_task_params_from_json(const JsonNode& node);
Json parallel_task_params_schema();

// Runs `run_one` for every task, at most `at_once` (at least 1) at a time and
// started in list order, and gives the results in list order. A task that ended
// by anything but a result is logged as "Parallel task panicked: {}" and listed
// last, as agent "unknown" with "Task panicked: {}". Leaving the wait early
// cancels every task still running; those not started never start.
asio::awaitable<std::vector<TaskResult>> run_all_in_list_order(
    std::vector<TaskParams> tasks, std::function<asio::awaitable<TaskResult>(TaskParams)> run_one, size_t at_once);

// Every task as a child of `executor`, kParallelTasksAtOnce at a time; a task that
// fails (an unknown agent type, a failed child run) is a result with `success` false.
asio::awaitable<std::vector<TaskResult>> execute_parallel(TaskExecutorPtr executor, std::vector<TaskParams> tasks,
                                                          TaskEvents parent,
                                                          std::shared_ptr<const ToolCallGuards> caller);

class ParallelTaskTool final : public Tool {
 public:
  explicit ParallelTaskTool(TaskExecutorPtr executor);

  std::string name() const override;
  std::string description() const override;
  Json parameters() const override;
  // Fails with "Invalid parallel task parameters" (the reader's message as its
  // cause) and with the nesting limit's refusal (delegation/nested_run.hpp); an
  // empty list is an output "No tasks provided" with `success` false.
  asio::awaitable<ToolOutput> execute(Json args, ToolContext ctx) override;

 private:
  TaskExecutorPtr executor_;
};

}  // namespace uruz
