// The tool "parallel_task": runs a list of delegated tasks as child runs that all
// run at once, waits for every one, and answers with their outputs in list order.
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

struct ParallelTaskParams {
  std::vector<TaskParams> tasks;
};

// An object with "tasks" (other keys skipped) or an array holding just the list;
// each element read as TaskParams. Throws JsonReadError.
ParallelTaskParams parallel_task_params_from_json(const JsonNode& node);
Json parallel_task_params_schema();

// Runs `run_one` for every task at once and gives the results in list order. A
// task that ended by anything but a result is logged as "Parallel task panicked:
// {}" and listed last, as agent "unknown" with "Task panicked: {}". Leaving the
// wait early cancels every task still running.
asio::awaitable<std::vector<TaskResult>> run_all_in_list_order(
    std::vector<TaskParams> tasks, std::function<asio::awaitable<TaskResult>(TaskParams)> run_one);

// Every task as a child of `executor`, all at once; a task that fails (an unknown
// agent type, a failed child run) is a result with `success` false.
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
  // cause); an empty list is an output "No tasks provided" with `success` false.
  asio::awaitable<ToolOutput> execute(Json args, ToolContext ctx) override;

 private:
  TaskExecutorPtr executor_;
};

}  // namespace uruz
