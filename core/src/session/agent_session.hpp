// One conversation bound to a workspace: its run settings, tools and tool context,
// hook engine, optional memory, lane queue and store, cron scheduler, slash
// commands and the history of messages. Made only by Agent::build_session and
// shared by whoever holds it (the host, an orchestrator, a team); every call may
// come from any thread, also while a prompt runs.
//
// Besides running prompts the session offers auxiliary calls that act on it
// directly, without the model: direct tool calls (which pass none of the run's
// guard rails; only the executor's own guard and, for bash, its workspace check),
// hooks, MCP status, history, slash commands, agent directories, and the calls
// that drive its lane queue and external tasks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/config.hpp"
#include "agent/event.hpp"
#include "hooks/engine.hpp"
#include "json/json.hpp"
#include "llm/message.hpp"
#include "mcp/mcp_manager.hpp"
#include "queue/queue_records.hpp"
#include "queue/session_lane_queue.hpp"
#include "runtime/async_lock.hpp"
#include "runtime/broadcast.hpp"
#include "scheduler/scheduled_fire.hpp"
#include "session/prompt_execution.hpp"
#include "sync/rw_lock.hpp"
#include "tools/tool_context.hpp"

namespace uruz {

class LlmClient;
struct CodeConfig;
class ToolExecutor;
class AgentRegistry;
class CronScheduler;
class CommandRegistry;
class SlashCommand;
class AgentMemory;
class SessionStore;
struct ToolResult;

// The result of a direct tool call: the name asked for, the output and the exit
// code (0 success, 1 failure); metadata and images are dropped.
struct ToolCallResult {
  std::string name;
  std::string output;
  int32_t exit_code = 0;
};

// The lines of a tool's output that are not empty, in order: lines end at "\n",
// a "\r" before it is dropped, the last line need not end with "\n".
std::vector<std::string> non_empty_lines(const std::string& output);

// The model a session talks to; `/model` may switch it while the session lives.
struct SessionModel {
  std::string name;  // "provider/model", or "unknown"
  std::shared_ptr<LlmClient> client;
};

class AgentSession : public std::enable_shared_from_this<AgentSession> {
 public:
  // Everything construction made, moved into the session.
  struct Parts {
    std::shared_ptr<const CodeConfig> code_config;
    AgentConfig config;
    ToolContext tool_context{std::filesystem::path{}};
    std::filesystem::path workspace;
    std::string session_id;
    SessionModel model;
    std::optional<std::string> init_warning;
    std::shared_ptr<ToolExecutor> tool_executor;
    std::shared_ptr<McpManager> mcp_manager;
    std::shared_ptr<AgentRegistry> agent_registry;
    std::shared_ptr<CronScheduler> cron_scheduler;
    ScheduledFireReceiver fires;
    std::shared_ptr<CommandRegistry> command_registry;
    std::shared_ptr<AgentMemory> memory;
    std::shared_ptr<SessionLaneQueue> lane_queue;
    std::shared_ptr<SessionStore> session_store;
    bool auto_save = false;
    std::shared_ptr<HookEngine> hook_engine;
    std::shared_ptr<HookExecutor> hook_executor;
    std::shared_ptr<AgentEventSender> event_tx;
  };

  // Use Agent::build_session.
  explicit AgentSession(Parts parts);
  ~AgentSession();
  AgentSession(const AgentSession&) = delete;
  AgentSession& operator=(const AgentSession&) = delete;

  const std::string& session_id() const { return session_id_; }
  const std::filesystem::path& workspace() const { return workspace_; }
  // The workspace as display text.
  std::string workspace_text() const { return workspace_.string(); }
  // The agent's configuration (for switching models by name).
  const std::shared_ptr<const CodeConfig>& code_config() const { return code_config_; }
  const AgentConfig& config() const { return config_; }
  const ToolContext& tool_context() const { return tool_context_; }
  std::string model_name() const;
  std::shared_ptr<LlmClient> llm_client() const;
  const std::optional<std::string>& init_warning() const { return init_warning_; }
  const std::shared_ptr<ToolExecutor>& tool_executor() const { return tool_executor_; }
  const std::shared_ptr<McpManager>& mcp_manager() const { return mcp_manager_; }
  const std::shared_ptr<AgentRegistry>& agent_registry() const { return agent_registry_; }
  const std::shared_ptr<CronScheduler>& cron_scheduler() const { return cron_scheduler_; }
  const std::shared_ptr<CommandRegistry>& command_registry() const { return command_registry_; }
  const std::shared_ptr<AgentMemory>& memory() const { return memory_; }
  const std::shared_ptr<SessionLaneQueue>& lane_queue() const { return lane_queue_; }
  const std::shared_ptr<SessionStore>& session_store() const { return session_store_; }
  bool auto_save() const { return auto_save_; }
  const std::shared_ptr<HookEngine>& hook_engine() const { return hook_engine_; }
  const std::shared_ptr<HookExecutor>& hook_executor() const { return hook_executor_; }
  const std::shared_ptr<AgentEventSender>& event_sender() const { return event_tx_; }

  // ---- direct tool calls ----
  // The named tool through the executor with the registry's default context. An
  // unknown or failing tool is a result with exit code 1; an executor failure (a
  // guard denial, a tool error) is thrown as CodeError (Internal).
  asio::awaitable<ToolCallResult> tool(std::string name, Json args);
  // "read" with {"file_path": path}; the output text whatever the exit code.
  asio::awaitable<std::string> read_file(std::string path);
  // "bash" with {"command": command}, with the session's tool context (its
  // workspace and sandbox) and the executor's workspace check.
  asio::awaitable<std::string> bash(std::string command);
  // "glob" with {"pattern": pattern}; the output's non-empty lines, in order.
  asio::awaitable<std::vector<std::string>> glob(std::string pattern);
  // "grep" with {"pattern": pattern}; the output text.
  asio::awaitable<std::string> grep(std::string pattern);

  // ---- other auxiliary calls ----
  // One status per server configured on the session's MCP manager; asks no server.
  asio::awaitable<std::map<std::string, McpServerStatus>> mcp_status();
  void register_hook(Hook hook);
  std::optional<Hook> unregister_hook(const std::string& id);
  void register_hook_handler(const std::string& id, HookHandlerPtr handler);
  void unregister_hook_handler(const std::string& id);
  size_t hook_count() const;
  // Names of the registry's tools in definition order.
  std::vector<std::string> tool_names() const;
  // A copy of the history, under its read lock.
  std::vector<Message> history() const;
  // Adds a slash command, replacing one of that name (built-ins included).
  void register_command(std::shared_ptr<SlashCommand> command);
  // Registers every agent definition found in `dir`; the number registered.
  size_t register_agent_dir(const std::string& dir);

  // ---- lane queue and external tasks ----
  // Without a queue `submit` and `submit_batch` drop the commands and throw Error
  // "No queue configured on this session"; the other calls give fixed answers
  // (nothing, empty lists, false, zero statistics, no metrics).
  asio::awaitable<QueueReceiver> submit(SessionLane lane, std::unique_ptr<SessionCommand> command);
  asio::awaitable<std::vector<QueueReceiver>> submit_batch(SessionLane lane,
                                                           std::vector<std::unique_ptr<SessionCommand>> commands);
  asio::awaitable<void> set_lane_handler(SessionLane lane, LaneHandlerConfig config);
  asio::awaitable<std::vector<ExternalTask>> pending_external_tasks();
  asio::awaitable<bool> complete_external_task(std::string task_id, ExternalTaskResult result);
  asio::awaitable<SessionQueueStats> queue_stats();
  asio::awaitable<std::optional<MetricsSnapshot>> queue_metrics();
  asio::awaitable<std::vector<DeadLetter>> dead_letters();

  // Replaces the whole history under its write lock (a resumed session's messages).
  void replace_history(std::vector<Message> messages);

  // ---- prompt execution (begin) ----
  // ---- prompt execution (end) ----

 private:
  asio::awaitable<ToolResult> run_direct(std::string name, Json args);

  std::shared_ptr<const CodeConfig> code_config_;
  AgentConfig config_;
  ToolContext tool_context_;
  std::filesystem::path workspace_;
  std::string session_id_;
  RwLock<SessionModel> model_;
  std::optional<std::string> init_warning_;
  std::shared_ptr<ToolExecutor> tool_executor_;
  std::shared_ptr<McpManager> mcp_manager_;
  std::shared_ptr<AgentRegistry> agent_registry_;
  std::shared_ptr<CronScheduler> cron_scheduler_;
  runtime::AsyncMutex fires_lock_;
  ScheduledFireReceiver fires_;  // guarded by fires_lock_
  std::shared_ptr<CommandRegistry> command_registry_;
  RwLock<std::vector<Message>> history_;
  std::shared_ptr<AgentMemory> memory_;
  std::shared_ptr<SessionLaneQueue> lane_queue_;
  std::shared_ptr<SessionStore> session_store_;
  bool auto_save_ = false;
  std::shared_ptr<HookEngine> hook_engine_;
  std::shared_ptr<HookExecutor> hook_executor_;
  std::shared_ptr<AgentEventSender> event_tx_;
};

using AgentSessionPtr = std::shared_ptr<AgentSession>;

}  // namespace uruz
