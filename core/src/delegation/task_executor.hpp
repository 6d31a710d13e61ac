// Runs child agent runs for the delegation tools: a fresh loop of a named agent
// type on the session's workspace, with an empty history, its own tools (the
// built-in ones and the MCP tools, never the delegation tools or Skill) and its own
// settings. A child's tools run where the session's run (its sandbox and command
// environment), every tool call of a child also passes the guard rails of the run
// that started it, and the session's security provider masks what the child's
// tools give it and its answer. A child reports to the parent's event sender:
// "subagent_start", its own events unchanged but for its closing "agent_end" or
// "error" (which would end the parent's stream), "subagent_end". Made once per session
// and never changed; any number of children may run at once, from any task.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "delegation/task_params.hpp"
#include "mcp/mcp_manager.hpp"
#include "runtime/runtime.hpp"
#include "tools/tool_context.hpp"
#include "tools/tool_services.hpp"

namespace uruz {

class AgentRegistry;
class LlmClientSlot;
class SecurityProvider;

// The outcome of one child run.
struct TaskResult {
  std::string output;  // the final text, or "Task failed: {error}"
  std::string session_id;
  std::string agent;
  std::string task_id;
  bool success = false;
};

// Where a child reports. Within a call of a run with an event stream, the run's own
// channel: the child's events are then in the stream before the call's end. Else
// the broadcast sender of the calling context; with neither, no events are sent.
struct TaskEvents {
  std::shared_ptr<AgentEventSender> broadcast;
  std::shared_ptr<runtime::Sender<AgentEvent>> run;

  explicit operator bool() const { return broadcast || run; }
};

class TaskExecutor {
 public:
  // Each child runs on the client `llm_client` holds when it starts (the
  // session's). `services` gives the children's bash its sandbox and command
  // environment (the rest of it is not handed on); `security_provider` is the
  // session's (may be none). `workspace` is canonical; `given_workspace` the same as
  // the session was given it, by which the session's hook path patterns may name it.
  TaskExecutor(std::string workspace, std::string given_workspace, std::shared_ptr<AgentRegistry> agent_registry,
               std::shared_ptr<const LlmClientSlot> llm_client, McpManagerPtr mcp_manager, const ToolServices& services,
               std::shared_ptr<SecurityProvider> security_provider);

  // Runs one child to its end. `caller` holds the guard rails of the calling run
  // (none for a call made outside a run). Throws "Unknown agent type: '{}'" before
  // anything is sent or started; a failed child run is a result with `success`
  // false. Leaving the wait early cancels the child, and no "subagent_end" is sent.
  asio::awaitable<TaskResult> execute(TaskParams params, TaskEvents parent,
                                      std::shared_ptr<const ToolCallGuards> caller) const;

  // Starts `execute` in a detached task and gives the background task's own id
  // at once (the run draws another for its events, which go to `parent`, never to
  // a run's own channel: the child may outlive the run). An unknown agent type is
  // thrown here, before anything starts.
  static std::string execute_background(std::shared_ptr<const TaskExecutor> executor, TaskParams params,
                                        std::shared_ptr<AgentEventSender> parent,
                                        std::shared_ptr<const ToolCallGuards> caller);

  const std::string& workspace() const { return workspace_; }

 private:
  const std::string workspace_;
  const std::string given_workspace_;
  const std::shared_ptr<AgentRegistry> agent_registry_;
  const std::shared_ptr<const LlmClientSlot> llm_client_;
  const McpManagerPtr mcp_manager_;
  const std::shared_ptr<SecurityProvider> security_provider_;
  ToolServices child_services_;
};

using TaskExecutorPtr = std::shared_ptr<const TaskExecutor>;

}  // namespace uruz
