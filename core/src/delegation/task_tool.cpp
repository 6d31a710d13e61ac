/*
 * Exposes child agent runs to the model as a tool call and registers the delegation tools of a
 * session. A call parses its arguments, checks the nesting depth, then either starts a detached
 * task and answers with its id or waits for the child and maps its result to a tool output. All
 * three registered tools share one immutable executor.
 */
#include "delegation/task_tool.hpp"

#include <fmt/format.h>

#include "delegation/nested_run.hpp"
#include "delegation/parallel_task_tool.hpp"
#include "delegation/run_team_tool.hpp"
#include "error.hpp"
#include "json/json_node.hpp"
#include "tools/registry.hpp"

namespace uruz {

TaskTool::TaskTool(TaskExecutorPtr executor) : executor_(std::move(executor)) {}

std::string TaskTool::name() const { return "task"; }

std::string TaskTool::description() const {
  return "Delegate a task to a specialized subagent. Built-in agents: explore (read-only codebase search), general "
         "(full access multi-step), plan (read-only planning). Custom agents from agent_dirs are also available.";
}

Json TaskTool::parameters() const { return task_params_schema(); }

asio::awaitable<ToolOutput> TaskTool::execute(Json args, ToolContext ctx) {
  TaskParams params;
  try {
    params = task_params_from_json(JsonNode::from_value(args));
  } catch (const JsonReadError& e) {
    throw Error("Invalid task parameters", {e.what()});
  }
  // Placed before the branch so that background tasks are held to the nesting limit as well as
  // foreground ones.
  check_nesting_depth(ctx.caller_guards);
  if (params.background) {
    std::string id =
        TaskExecutor::execute_background(executor_, std::move(params), ctx.agent_event_tx, ctx.caller_guards);
    co_return ToolOutput::ok(fmt::format("Task started in background. Task ID: {}", id));
  }
  // Both senders are passed on; the executor prefers the run's channel and falls back to the
  // broadcast.
  auto run = executor_->execute(std::move(params), TaskEvents{ctx.agent_event_tx, ctx.run_event_tx}, ctx.caller_guards);
  TaskResult result = co_await std::move(run);
  // A failed child is returned as an error output carrying its "Task failed: ..." text, so the
  // calling model can read it; exceptions are left for calls that could not start a child.
  co_return result.success ? ToolOutput::ok(std::move(result.output)) : ToolOutput::error(std::move(result.output));
}

void register_task_with_mcp(ToolRegistry& registry, std::shared_ptr<AgentRegistry> agents,
                            std::shared_ptr<const LlmClientSlot> llm_client, std::string workspace,
                            std::string given_workspace, McpManagerPtr mcp_manager, const ToolServices& services,
                            std::shared_ptr<SecurityProvider> security_provider) {
  auto executor = std::make_shared<const TaskExecutor>(std::move(workspace), std::move(given_workspace),
                                                       std::move(agents), std::move(llm_client), std::move(mcp_manager),
                                                       services, std::move(security_provider));
  // The first two tools copy the shared pointer and the last one takes it over, so the move must
  // stay in the final registration.
  registry.register_builtin(std::make_shared<TaskTool>(executor));
  registry.register_builtin(std::make_shared<ParallelTaskTool>(executor));
  registry.register_builtin(std::make_shared<RunTeamTool>(std::move(executor)));
}

}  // namespace uruz
