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

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/config.hpp"
#include "agent/event.hpp"
#include "hooks/engine.hpp"
#include "json/json.hpp"
#include "llm/message.hpp"
#include "mcp/mcp_manager.hpp"
#include "queue/queue_records.hpp"
#include "queue/session_lane_queue_interface.hpp"
#include "runtime/async_lock.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/cancellation.hpp"
#include "scheduler/scheduled_fire.hpp"
#include "session/prompt_execution.hpp"
#include "sync/rw_lock.hpp"
#include "tools/tool_context.hpp"
#include "utc_time.hpp"

namespace uruz {

class LlmClient;
class LlmClientSlot;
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
  // The session's client, shared with the tools that start model calls of their
  // own, so that they too call the model in force.
  std::shared_ptr<LlmClientSlot> client;
};

class AgentSession : public std::enable_shared_from_this<AgentSession>, public AgentExecutor {
 public:
  // What construction made, one member per part; fixed for the session's life. A
  // subsystem that joins the session adds its part here, and reaches it through
  // `parts()`. What changes while the session lives (the model, the history, the
  // scheduler's fires, the running prompts) is the session's own state instead.
  struct Parts {
    std::string session_id;
    std::filesystem::path workspace;  // canonical when it exists
    // The agent's configuration (for switching models by name).
    std::shared_ptr<const CodeConfig> code_config;
    // The run settings every prompt starts from.
    AgentConfig config;
    // A part that could not be made, said again before every prompt.
    std::optional<std::string> init_warning;
    // Tools: the executor with its registry, and the context of the session's runs.
    std::shared_ptr<ToolExecutor> tool_executor;
    ToolContext tool_context{std::filesystem::path{}};
    std::shared_ptr<AgentEventSender> event_tx;
    // Hooks: the session's engine, and the external executor runs use in its place.
    std::shared_ptr<HookEngine> hook_engine;
    std::shared_ptr<HookExecutor> hook_executor;
    std::shared_ptr<McpManager> mcp_manager;
    std::shared_ptr<AgentRegistry> agent_registry;
    std::shared_ptr<CronScheduler> cron_scheduler;
    std::shared_ptr<CommandRegistry> command_registry;
    std::shared_ptr<AgentMemory> memory;
    std::shared_ptr<SessionLaneQueue> lane_queue;
    std::shared_ptr<SessionStore> session_store;
    bool auto_save = false;
  };

  // Use Agent::build_session. `fires` are those of `parts.cron_scheduler`.
  AgentSession(Parts parts, SessionModel model, ScheduledFireReceiver fires);
  ~AgentSession() override;
  AgentSession(const AgentSession&) = delete;
  AgentSession& operator=(const AgentSession&) = delete;

  const Parts& parts() const { return parts_; }
  std::string model_name() const;
  std::shared_ptr<LlmClient> llm_client() const;

  // ---- direct tool calls ----
  // The named tool through the executor with the registry's default context. The
  // call itself passes none of the runs' guard rails, but a run it starts (a team's
  // members, a sub-agent's, a skill's) obeys the session's, as the runs the model
  // starts do. An unknown or failing tool is a result with exit code 1; an executor
  // failure (a guard denial, a tool error) is thrown as CodeError (Internal).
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

  // ---- MCP servers ----
  // One status per server configured on the session's MCP manager; asks no server.
  asio::awaitable<std::map<std::string, McpServerStatus>> mcp_status();
  // Registers and connects the server on the session's MCP manager and registers its
  // tools on this session; the number of tools it offers. A failed connection is
  // CodeError (Tool) "{server}: Failed to connect MCP server: {}"; the configuration
  // stays registered.
  asio::awaitable<size_t> add_mcp_server(McpServerConfig config);
  // Drops this session's tools of the server, then disconnects it on the manager
  // (for every session sharing it); an unknown name succeeds.
  asio::awaitable<void> remove_mcp_server(std::string name);

  // ---- hooks ----
  void register_hook(Hook hook);
  std::optional<Hook> unregister_hook(const std::string& id);
  void register_hook_handler(const std::string& id, HookHandlerPtr handler);
  void unregister_hook_handler(const std::string& id);
  size_t hook_count() const;

  // ---- registries: tools, slash commands, agent definitions ----
  // Names of the registry's tools in definition order.
  std::vector<std::string> tool_names() const;
  // Adds a slash command, replacing one of that name (built-ins included).
  void register_command(std::shared_ptr<SlashCommand> command);
  // Registers every agent definition found in `dir`; the number registered.
  size_t register_agent_dir(const std::string& dir);

  // ---- history ----
  // A copy of the history, under its read lock.
  std::vector<Message> history() const;
  // Replaces the whole history under its write lock (a resumed session's messages).
  void replace_history(std::vector<Message> messages);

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

  // ---- prompt execution ----
  // Runs one prompt to its end. A prompt whose first non-blank character is "/"
  // is a slash command: its reply (or, for /btw, the side question's answer) is
  // the result and nothing else happens. Any other prompt runs the agent loop over
  // a copy of the history (or of `history` when given). Afterwards what the run
  // added enters the session history (not with `history` given) — also the work of
  // a run that failed, with error results for tool calls it left unanswered — the
  // session is saved when auto-save is on, and after a successful prompt the
  // scheduled prompts that came due are sent, one after another. A failed run
  // throws CodeError (Internal) with the run's error text.
  asio::awaitable<AgentResult> send(std::string prompt, std::optional<std::vector<Message>> history = std::nullopt);
  // `send` with no history, giving the reply text.
  asio::awaitable<std::string> execute(std::string prompt) override;
  // Starts a prompt and returns at once with its events. The run's outcome changes
  // nothing in the session (history, store and scheduled prompts stay); the caller
  // may drop the receiver without stopping the run. Throws only when a slash
  // command cannot reach the registry.
  asio::awaitable<PromptStream> stream(std::string prompt, std::optional<std::vector<Message>> history = std::nullopt);
  // A prompt with images: one user message holding the images, then the text. The
  // text is never a slash command, and no scheduled prompt is sent afterwards;
  // otherwise as `send` and `stream`.
  asio::awaitable<AgentResult> send_with_attachments(std::string prompt, std::vector<Attachment> attachments,
                                                     std::optional<std::vector<Message>> history = std::nullopt);
  asio::awaitable<PromptStream> stream_with_attachments(std::string prompt, std::vector<Attachment> attachments,
                                                        std::optional<std::vector<Message>> history = std::nullopt);
  // Cancels every prompt running on the session (sent, streamed or with
  // attachments); false when none runs. Does not wait for them to end.
  asio::awaitable<bool> cancel();
  // Writes the session into its store (nothing without one). Throws CodeError
  // (Internal) with the store's message.
  asio::awaitable<void> save();
  // A side question: one model call over the history and the session's runtime
  // context, without tools; nothing is stored. Throws CodeError (Session) for a
  // blank question and (Llm) when the model call fails.
  asio::awaitable<BtwResult> btw(std::string question);
  asio::awaitable<BtwResult> btw_with_context(std::string question, std::optional<std::string> runtime_context);
  // What the session is doing right now, as the side question shows it; may be empty.
  asio::awaitable<std::string> build_btw_runtime_context();

  // The loop of one prompt: a copy of the settings, offering the tools registered
  // now, firing hooks through the external executor or else the hook engine.
  AgentLoop build_agent_loop() const;
  // The snapshot of the session that slash commands are given.
  CommandContext build_command_context();
  // The table of tools running now, by tool call id.
  const std::shared_ptr<RuntimeTracking>& runtime_tracking() const { return tracking_; }
  // The usage of every model call the session's runs made.
  TokenUsage total_usage() const;
  // Unix seconds when the session was first made, kept across saves; a resumed
  // session takes the stored time.
  void set_created_at(int64_t unix_seconds) { created_at_ = unix_seconds; }

 private:
  friend class SessionCommands;
  struct PromptSetup;

  // Wall-clock milliseconds since the Unix epoch.
  static uint64_t now_ms();
  // The configured prices of the session's current model, when the configuration
  // lists that model.
  std::optional<ModelPrice> model_price() const;
  // The workspace as display text.
  std::string workspace_text() const { return parts_.workspace.string(); }
  // Starts the cron scheduler's tick task the first time; later calls do nothing.
  // Call it on the runtime.
  void ensure_cron_started();
  // Empties the table of running tools.
  asio::awaitable<void> clear_runtime_tracking();

  asio::awaitable<ToolResult> run_direct(std::string name, Json args);
  // What a run of the session fires its hook points at: the external executor, or
  // else the hook engine.
  std::shared_ptr<HookExecutor> run_hooks() const;
  asio::awaitable<std::optional<AgentResult>> answer_command(std::string prompt,
                                                             std::optional<std::vector<Message>> history);
  // Awaits the whole run of a prepared prompt and gives its result; `run_streamed`
  // starts the run and gives its events as they come.
  asio::awaitable<AgentResult> run_to_result(PromptSetup setup);
  asio::awaitable<PromptStream> run_streamed(PromptSetup setup);
  asio::awaitable<void> send_due_scheduled_prompts();
  asio::awaitable<void> auto_save();
  // Adds a finished run's messages to the history (see history_merge.hpp): the run
  // started from its first `start_len` messages, made from the first `history_len`
  // messages of the history.
  void commit_run_messages(size_t start_len, size_t history_len, const std::vector<Message>& run_messages,
                           bool compacted);
  std::vector<Message> conversation(const std::optional<std::vector<Message>>& history) const;
  // What a request carries of `messages` (the given history, or the session's own):
  // its tool calls and results made to pair up (see history_merge.hpp), logged.
  std::vector<Message> paired_for_request(std::vector<Message> messages, bool given) const;
  // The conversation a run starts from, and how many messages of the history (given
  // or the session's) it was made from: the request's pairing may add or leave out some.
  struct RunStart {
    std::vector<Message> messages;
    size_t history_len = 0;
  };
  RunStart run_conversation(const std::optional<std::vector<Message>>& history) const;
  // The conversation an ordinary prompt starts from; none for a slash command. A
  // given history is taken over, not copied: `history` is left given but empty.
  std::optional<RunStart> starting_conversation(const std::string& prompt,
                                                std::optional<std::vector<Message>>& history) const;
  asio::awaitable<AgentResult> send_prompt(std::string prompt, std::optional<std::vector<Message>> history,
                                           std::optional<RunStart> start,
                                           std::optional<runtime::CancellationToken> parent = std::nullopt);
  asio::awaitable<PromptStream> stream_prompt(std::string prompt, std::optional<std::vector<Message>> history,
                                              std::optional<RunStart> start);
  // The actions of /clear, /compact and /model.
  uint64_t clear_history_now();
  asio::awaitable<CompactionOutcome> compact_history();
  asio::awaitable<void> switch_model(std::string model);

  const Parts parts_;
  // Written together, under the name's lock, by /model.
  RwLock<std::string> model_name_;
  const std::shared_ptr<LlmClientSlot> client_;
  RwLock<std::vector<Message>> history_;
  runtime::AsyncMutex fires_lock_;
  ScheduledFireReceiver fires_;  // guarded by fires_lock_
  RunningPrompts running_prompts_;
  // Held from taking the state to be saved until it is in the store.
  runtime::AsyncMutex save_lock_;
  std::shared_ptr<RuntimeTracking> tracking_ = std::make_shared<RuntimeTracking>();
  std::shared_ptr<UsageTotals> totals_ = std::make_shared<UsageTotals>();
  std::atomic<bool> cron_started_{false};
  std::atomic<bool> draining_{false};
  std::atomic<int64_t> created_at_{static_cast<int64_t>(unix_now_ms() / 1000)};
};

using AgentSessionPtr = std::shared_ptr<AgentSession>;

}  // namespace uruz
