// The engine of one run: asks the model for the next step, passes each tool call
// through the guard rails, runs the admitted calls, feeds the results back and
// repeats until the model answers without tool calls or a limit ends the run.
// Built afresh for every prompt and used by one task; the objects it shares
// (client, executor, queue, policies) may be shared with other runs.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/config.hpp"
#include "agent/event.hpp"
#include "agent/tool_admission.hpp"
#include "error.hpp"
#include "llm/message.hpp"
#include "llm/response.hpp"
#include "planning/plan.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "tools/tool.hpp"
#include "tools/tool_context.hpp"

namespace uruz {

class LlmClient;
class ToolExecutor;
class ToolCommandQueue;
enum class ErrorType;
struct HookEvent;
struct HookResult;

using EventSender = runtime::Sender<AgentEvent>;

// The outcome of a finished run.
struct AgentResult {
  std::string text;
  std::vector<Message> messages;
  TokenUsage usage;
  size_t tool_calls_count = 0;
};

// A run that failed. Its message is what callers show; `messages` is the
// conversation as the run left it (the work done before the failure).
class RunError : public Error {
 public:
  RunError(std::string message, std::vector<Message> messages)
      : Error(std::move(message)), messages_(std::move(messages)) {}
  const std::vector<Message>& messages() const { return messages_; }

 private:
  std::vector<Message> messages_;
};

// The five values a tool call's outcome becomes in the conversation.
struct ToolOutcome {
  std::string output;
  int32_t exit_code = 0;
  bool is_error = false;
  std::optional<Json> metadata;
  std::vector<Attachment> images;
};

class AgentLoop {
 public:
  AgentLoop(AgentConfig config, ToolContext tool_context, std::shared_ptr<LlmClient> llm,
            std::shared_ptr<ToolExecutor> executor, std::shared_ptr<ToolCommandQueue> queue = nullptr);

  // A run of the session's prompt: plain, or planned when planning is on.
  asio::awaitable<AgentResult> execute_with_session(std::vector<Message> history, std::string prompt,
                                                    std::optional<std::string> session_id,
                                                    std::optional<EventSender> event_tx,
                                                    std::optional<runtime::CancellationToken> cancel);
  // The same without session id and cancellation token.
  asio::awaitable<AgentResult> execute(std::vector<Message> history, std::string prompt,
                                       std::optional<EventSender> event_tx);
  // The turn loop with `prompt` as the new user message.
  asio::awaitable<AgentResult> execute_loop(std::vector<Message> history, std::string prompt,
                                            std::optional<std::string> session_id, std::optional<EventSender> event_tx,
                                            runtime::CancellationToken cancel);
  // The turn loop over messages the caller built, without planning or hooks.
  asio::awaitable<AgentResult> execute_from_messages(std::vector<Message> messages,
                                                     std::optional<std::string> session_id,
                                                     std::optional<EventSender> event_tx,
                                                     std::optional<runtime::CancellationToken> cancel);

  // The base system prompt.
  std::string system_prompt() const;
  // The base prompt with the MCP tools, the project hint and the context results.
  std::string build_augmented_system_prompt(const std::vector<ContextResult>& results) const;

  // Whether a final answer looks unfinished.
  static bool looks_incomplete(std::string_view text);

  // The error of a call as the values of its tool-result message.
  static ToolOutcome tool_error_to_tuple(const std::exception& error);

  const AgentConfig& config() const { return config_; }

  // Whether the run's tools stream their output as tool_output_delta events (in a
  // run with an event channel; on unless turned off). A caller that reads none of
  // them turns it off: a tool's output then costs what it costs outside a run.
  void stream_tool_output(bool on) { stream_tool_output_ = on; }

 private:
  // The state of one run (agent/run_state.hpp).
  struct Run;
  struct ToolOutputRelay;

  // The turn loop itself; an empty `user_message` appends nothing.
  asio::awaitable<AgentResult> execute_loop_inner(std::vector<Message> history, std::string user_message,
                                                  std::string prompt, std::optional<std::string> session_id,
                                                  std::optional<EventSender> event_tx,
                                                  runtime::CancellationToken cancel);

  // A planned run: a plan (and a goal when goal tracking is on), then its steps.
  asio::awaitable<AgentResult> execute_with_planning(std::vector<Message> history, std::string prompt,
                                                     std::optional<EventSender> event_tx,
                                                     runtime::CancellationToken cancel);
  // Runs the plan's steps in waves of ready steps.
  asio::awaitable<AgentResult> execute_plan(std::vector<Message> history, ExecutionPlan plan,
                                            std::optional<EventSender> event_tx, runtime::CancellationToken cancel);

  // Runs one admitted call through the session's queue or directly; nothing when
  // `cancel` stopped it (a queued call is withdrawn or wound up first, as a direct
  // one is).
  asio::awaitable<std::optional<ToolResult>> execute_tool_queued_or_direct(std::string name, Json args, ToolContext ctx,
                                                                           runtime::CancellationToken cancel);
  // The context for one call of `run`; with an event channel, its output chunks
  // become tool_output_delta events, carried by `relay` (finished before the call's
  // tool_end), and what the tool sends on its event sender joins the run's stream.
  ToolContext streaming_tool_context(const Run& run, const std::string& tool_id, const std::string& tool_name,
                                     ToolOutputRelay& relay) const;
  // A result of a call as the values of its tool-result message.
  static ToolOutcome tool_result_to_tuple(const ToolResult& result);

  static bool is_parallel_safe_write(std::string_view name);
  static std::optional<std::string> extract_write_path(const Json& args);

  // Detached hook firings; nothing waits for them.
  void fire_post_tool_use(std::string session_id, std::string tool_name, Json args, std::string output, bool success,
                          uint64_t duration_ms) const;
  void fire_on_error(std::string session_id, ErrorType error_type, std::string message, Json context) const;
  void fire_post_response(HookEvent event) const;

  asio::awaitable<LlmResponse> call_model(Run& run);
  asio::awaitable<LlmResponse> complete_unless_cancelled(Run& run, ToolList offered);
  asio::awaitable<void> handle_tool_calls(Run& run, std::vector<ToolCall> calls);
  // Admits one call of the run (malformed arguments, skills, hooks, permissions,
  // confirmation) and carries it out or refuses it.
  asio::awaitable<void> admit_and_execute(Run& run, const ToolCall& call);
  // What the admission checks are shown of one call of the run.
  ToolCallToAdmit to_admit(const Run& run, const ToolCall& call) const;
  asio::awaitable<void> run_parallel_batch(Run& run, const std::vector<ToolCall>& calls);
  // One call of a parallel batch, straight through the executor; its outcome comes
  // back with its index in the batch.
  static asio::awaitable<std::pair<size_t, ToolOutcome>> run_batch_call(std::shared_ptr<ToolExecutor> executor,
                                                                        ToolCall call, ToolContext ctx, size_t index);
  using Instant = std::chrono::steady_clock::time_point;
  // Runs an admitted call; its result is handled by `handle_result` when `remember`,
  // otherwise by `handle_result_unremembered`.
  asio::awaitable<void> execute_admitted(Run& run, const ToolCall& call, Instant started, bool remember);
  asio::awaitable<void> confirm_and_execute(Run& run, const ToolCall& call, Instant started);
  asio::awaitable<void> handle_result(Run& run, const ToolCall& call, ToolOutcome outcome, Instant started);
  // As `handle_result`, but the call is neither stored as a memory nor kept among
  // the recent calls the pre-tool-use hook reads, and its result message goes into
  // the conversation before its tool_end event.
  asio::awaitable<void> handle_result_unremembered(Run& run, const ToolCall& call, ToolOutcome outcome,
                                                   Instant started);
  asio::awaitable<void> store_memory(Run& run, const std::string& tool, const ToolOutcome& outcome);
  asio::awaitable<void> prepare_prompt(Run& run);
  // Fires a hook point that waits for its verdict; the wait gives way to the run's
  // cancellation, which fails the run.
  asio::awaitable<HookResult> fire_until_cancelled(Run& run, HookEvent event);
  asio::awaitable<void> maybe_compact(Run& run, const LlmResponse& response);
  asio::awaitable<void> notify_turn_complete(Run& run, const std::string& text);
  asio::awaitable<void> send(Run& run, AgentEvent event);
  // Sends `events` in order with one hand-over per room found.
  asio::awaitable<void> send_all(Run& run, std::vector<AgentEvent> events);

  // The guard rails for calls a tool makes itself: those of a run, built once for
  // every call of the run.
  static std::shared_ptr<const InnerCallAuthorizer> make_inner_call_authorizer(
      std::shared_ptr<const ToolCallGuards> guards, std::filesystem::path workspace,
      std::filesystem::path given_workspace, std::shared_ptr<ToolExecutor> executor);

  AgentConfig config_;
  ToolCallGuards guards_;  // of config_
  ToolContext tool_context_;
  std::shared_ptr<LlmClient> llm_;
  std::shared_ptr<ToolExecutor> executor_;
  std::shared_ptr<ToolCommandQueue> queue_;
  bool stream_tool_output_ = true;
};

}  // namespace uruz
