// The tool "task": hands a piece of work to a sub-agent of a named agent type. In
// the foreground the call waits for the child's final answer and returns it; in
// the background it returns the task's id at once. Registered as a built-in tool of
// every session; any task may call it, several at once.
#pragma once

#include <memory>
#include <string>

#include "delegation/task_executor.hpp"
#include "tools/tool.hpp"

namespace uruz {

class ToolRegistry;

class TaskTool final : public Tool {
 public:
  explicit TaskTool(TaskExecutorPtr executor);

  std::string name() const override;
  std::string description() const override;
  Json parameters() const override;
  // Fails with "Invalid task parameters" (the reader's message as its cause), with
  // the nesting limit's refusal (delegation/nested_run.hpp) and with "Unknown
  // agent type: '{}'"; a failed child is an output with `success` false.
  asio::awaitable<ToolOutput> execute(Json args, ToolContext ctx) override;

 private:
  TaskExecutorPtr executor_;
};

// Makes the session's one task executor and registers "task", "parallel_task" and
// "run_team", in this order, as built-in tools holding it. The children run on
// the session's client, `llm_client`; `services` gives them the sandbox and command
// environment of the session's bash, and `security_provider` is the session's,
// which the children use too. `workspace` is canonical; `given_workspace` the same
// as the session was given it.
void register_task_with_mcp(ToolRegistry& registry, std::shared_ptr<AgentRegistry> agents,
                            std::shared_ptr<const LlmClientSlot> llm_client, std::string workspace,
                            std::string given_workspace, McpManagerPtr mcp_manager, const ToolServices& services,
                            std::shared_ptr<SecurityProvider> security_provider);

}  // namespace uruz
