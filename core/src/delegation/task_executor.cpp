/*
 * Runs a delegated task as a nested agent loop and turns its end into a TaskResult. Execution
 * looks up the agent definition, builds a tool executor and a config from it, then wires a channel
 * through which the child's events flow to the parent while the loop runs. Start and end events
 * bracket that stream, so the forwarding task must finish before the end is reported. The
 * background path wraps the same execution in a detached task that owns all it needs and logs a
 * failure instead of throwing it.
 */
#include "delegation/task_executor.hpp"

#include <fmt/format.h>

#include "agent/event.hpp"
#include "agent/loop.hpp"
#include "agent/tool_admission.hpp"
#include "delegation/nested_run.hpp"
#include "error.hpp"
#include "llm/client_slot.hpp"
#include "log.hpp"
#include "mcp/tools.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/join_handle.hpp"
#include "skills/skill_registry.hpp"
#include "subagent/agent_definition.hpp"
#include "tools/executor.hpp"
#include "uuid.hpp"

namespace uruz {

namespace {

// Room for a child's events on their way to the parent.
constexpr size_t kChildEventCapacity = 100;
// The round limit of a child whose task and definition name none.
constexpr uint64_t kDefaultChildRounds = 20;

// The skills every child runs with: the built-in ones, made once.
const std::shared_ptr<SkillRegistry>& child_skills() {
  // Initialised on the first call, which the language makes safe across threads; later children
  // share this one registry.
  static const std::shared_ptr<SkillRegistry> skills = SkillRegistry::with_builtins();
  return skills;
}

CodeError unknown_agent(const std::string& agent) {
  return CodeError::internal(Error(fmt::format("Unknown agent type: '{}'", agent)));
}

// Passes the child's events on, but not its closing "agent_end" or "error": in the
// parent's stream those mean the parent's run is over, and a reader stops there.
// The child's outcome goes out as "subagent_end".
asio::awaitable<void> report(TaskEvents to, AgentEvent event) {
  // An event goes to one destination: the run's channel wins when both are set, and with neither
  // it is dropped.
  if (to.run) co_await to.run->send_unless_closed(std::move(event));
  else if (to.broadcast) to.broadcast->send(std::move(event));
}

asio::awaitable<void> forward_events(runtime::Receiver<AgentEvent> child, TaskEvents parent) {
  // The loop ends when the channel yields nothing more, which needs the child's sender to be gone.
  while (auto event = co_await child.recv()) {
    if (std::holds_alternative<AgentEndEvent>(event->payload) || std::holds_alternative<ErrorEvent>(event->payload))
      continue;
    // The parent is copied for each event because the next round needs it again; the event itself
    // is moved.
    auto sending = report(parent, std::move(*event));
    co_await std::move(sending);
  }
}

// Everything is taken by value, so the coroutine's frame keeps the executor, parameters and
// senders alive after the starter has returned.
asio::awaitable<void> run_in_background(TaskExecutorPtr executor, std::string id, TaskParams params, TaskEvents parent,
                                        std::shared_ptr<const ToolCallGuards> caller) {
  // Nobody awaits this task, so the log is the one place a failure shows, under the id the starter
  // was given.
  try {
    auto run = executor->execute(std::move(params), std::move(parent), std::move(caller));
    co_await std::move(run);
  } catch (const std::exception& e) {
    log::error("Background task {} failed: {}", id, e.what());
  }
}

}  // namespace

TaskExecutor::TaskExecutor(std::string workspace, std::string given_workspace,
                           std::shared_ptr<AgentRegistry> agent_registry,
                           std::shared_ptr<const LlmClientSlot> llm_client, McpManagerPtr mcp_manager,
                           const ToolServices& services, std::shared_ptr<SecurityProvider> security_provider)
    : workspace_(std::move(workspace)),
      given_workspace_(std::move(given_workspace)),
      agent_registry_(std::move(agent_registry)),
      llm_client_(std::move(llm_client)),
      mcp_manager_(std::move(mcp_manager)),
      security_provider_(std::move(security_provider)) {
  child_services_.sandbox = services.sandbox;
  child_services_.command_env = services.command_env;
}

asio::awaitable<TaskResult> TaskExecutor::execute(TaskParams params, TaskEvents parent,
                                                  std::shared_ptr<const ToolCallGuards> caller) const {
  TaskResult result;
  result.task_id = "task-" + new_uuid();
  result.session_id = "subagent-" + result.task_id;
  result.agent = params.agent;
  // The lookup comes before the start event, so an unknown agent type leaves no unfinished task in
  // the parent's stream.
  std::optional<AgentDefinition> definition = agent_registry_->get(params.agent);
  if (!definition) throw unknown_agent(params.agent);
  std::shared_ptr<LlmClient> client = llm_client_->get();

  if (parent) {
    AgentEvent start{SubagentStartEvent{result.task_id, result.session_id, "", params.agent, params.description}};
    auto sending = report(parent, std::move(start));
    co_await std::move(sending);
  }

  // The child's tools: the built-in ones where the session's run, and the MCP tools.
  auto executor = std::make_shared<ToolExecutor>(workspace_, child_services_);
  // MCP tools must be registered before the definitions are read into the config below, or the
  // child's model would not be offered them.
  if (mcp_manager_) {
    auto tools = co_await mcp_manager_->get_all_tools();
    register_mcp_tools(*executor->registry(), std::move(tools), mcp_manager_);
  }
  const PermissionPolicy& policy = definition->permissions;
  // The guard gets its own copy of the policy, since the definition is local to this call. A
  // definition with empty allow and deny lists sets no guard.
  if (!policy.deny.empty() || !policy.allow.empty()) executor->set_guard(std::make_shared<PermissionPolicy>(policy));

  AgentConfig config;
  config.tools = executor->registry()->definitions();
  config.prompt_slots.extra = definition->prompt;
  // The task's limit wins over the definition's: 6 against 10 gives 6, no task value gives 10, and
  // neither gives 20. An explicit 0 counts as a value and is passed on.
  config.max_tool_rounds = params.max_steps.value_or(definition->max_steps.value_or(kDefaultChildRounds));
  // This replaces the permission checker alone; the definition's guard and the caller's guards are
  // set separately and stay in place.
  if (params.permissive) config.permission_checker = std::make_shared<PermissionPolicy>(PermissionPolicy::permissive());
  config.skill_registry = child_skills();
  config.security_provider = security_provider_;
  // The calling run's rules hold for the child too, and its hooks see the child's
  // hook points.
  config.hook_executor = nested_run_hooks(caller);
  config.enclosing_guards = caller;

  ToolContext context(workspace_);
  context.given_workspace = given_workspace_;
  context.session_id = result.session_id;
  auto loop =
      std::make_shared<AgentLoop>(std::move(config), std::move(context), std::move(client), std::move(executor));

  std::optional<EventSender> child_tx;
  std::optional<runtime::JoinHandle<void>> forwarding;
  // Forwarding is spawned before the run starts, so events reach the parent while the child works.
  // The parent is copied here because it is tested and used again after the run.
  if (parent) {
    auto [tx, rx] = runtime::channel<AgentEvent>(kChildEventCapacity);
    child_tx = std::move(tx);
    forwarding = runtime::spawn_joinable(forward_events(std::move(rx), parent));
  }
  // The sender is handed over rather than copied: one kept here would hold the channel open, and
  // the join below would never return.
  auto run = run_nested(std::move(loop), params.prompt, result.session_id, std::move(child_tx));
  NestedRunOutcome outcome = co_await std::move(run);
  if (outcome.result) {
    result.output = std::move(outcome.result->text);
    result.success = true;
  } else {
    result.output = fmt::format("Task failed: {}", outcome.error_text());
  }
  // The forwarding handle exists exactly when this condition held above, so it can be dereferenced
  // without a test.
  if (parent) {
    // The child's events are all passed on before its end is told.
    co_await forwarding->join();
    AgentEvent end{SubagentEndEvent{result.task_id, result.session_id, result.agent, result.output, result.success}};
    auto sending = report(parent, std::move(end));
    co_await std::move(sending);
  }
  co_return result;
}

std::string TaskExecutor::execute_background(TaskExecutorPtr executor, TaskParams params,
                                             std::shared_ptr<AgentEventSender> parent,
                                             std::shared_ptr<const ToolCallGuards> caller) {
  // Checked here because the caller can still receive the exception; once detached, the same
  // failure would only be logged. It must also precede the move of the executor below.
  if (!executor->agent_registry_->get(params.agent)) throw unknown_agent(params.agent);
  std::string id = "task-" + new_uuid();
  auto task = run_in_background(std::move(executor), id, std::move(params), TaskEvents{std::move(parent), nullptr},
                                std::move(caller));
  runtime::spawn(std::move(task));
  return id;
}

}  // namespace uruz
