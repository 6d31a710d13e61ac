// Running an admitted tool call: through the session's lane queue as a command,
// or directly through the executor under the run's time limit; streaming the
// tool's output as events; turning outcomes into tool-result values; and the
// detached hook firings of the loop.
#include <algorithm>
#include <cctype>

#include "agent/loop.hpp"
#include "agent/run_state.hpp"
#include "agent/tool_admission.hpp"
#include "agent_memory/agent_memory.hpp"
#include "hooks/engine.hpp"
#include "hooks/events.hpp"
#include "log.hpp"
#include "permissions/path_args.hpp"
#include "queue/session_queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "security/stream_mask.hpp"
#include "skills/tool_allow_list.hpp"
#include "text/pieces.hpp"
#include "tools/executor.hpp"
#include "tools/path_permissions.hpp"

namespace uruz {

namespace {

// Sizes the chunk channel and also caps how many chunks the relay takes per wake, so one wake can
// empty a full channel.
constexpr size_t kToolStreamCapacity = 64;
// The most bytes of output one tool_output_delta carries.
constexpr size_t kToolDeltaCap = 65536;

// A tool call packaged for the lane queue.
class ToolCommand final : public SessionCommand {
 public:
  // The command takes everything by value because the queue owns it and may start it much later.
  // It must not refer back to the frame of the call that submitted it.
  ToolCommand(std::shared_ptr<ToolExecutor> executor, std::string tool_name, Json args, ToolContext ctx,
              std::shared_ptr<ToolAllowList> skills)
      : executor_(std::move(executor)),
        tool_name_(std::move(tool_name)),
        args_(std::move(args)),
        ctx_(std::move(ctx)),
        skills_(std::move(skills)) {}

  asio::awaitable<Json> execute() override {
    // Admission looked at the skills before the call was queued, and they may have changed while
    // it waited for its lane, so they are asked again right before the tool starts. Without a
    // registry nothing is restricted.
    if (skills_ && !skills_->is_tool_allowed(tool_name_))
      throw Error(skill_refusal_text(tool_name_) + " Active skills restrict tools to their allowed-tools lists.");
    ToolResult result = co_await executor_->execute_with_context(tool_name_, args_, ctx_);
    // These keys are the contract with execute_tool_queued_or_direct, which reads them back. The
    // output must stay a string, since the reader throws on anything else.
    co_return Json{{"output", result.output},
                   {"exit_code", result.exit_code},
                   {"metadata", result.metadata ? *result.metadata : Json(nullptr)}};
  }
  std::string command_type() const override { return tool_name_; }
  Json payload() const override { return args_; }

 private:
  std::shared_ptr<ToolExecutor> executor_;
  std::string tool_name_;
  Json args_;
  ToolContext ctx_;
  std::shared_ptr<ToolAllowList> skills_;
};

// Expects an object, which the caller has checked. A missing code, or one that is no integer such
// as "1" or 2.5, counts as 0 and so as success.
int32_t queued_exit_code(const Json& value) {
  auto it = value.find("exit_code");
  if (it == value.end()) return 0;
  if (it->is_number_integer()) return static_cast<int32_t>(it->get<int64_t>());
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return 0;
    return static_cast<int32_t>(static_cast<int64_t>(v));
  }
  return 0;
}

// Cancels a queued call's own token when its wait ends without an answer (its task
// was cancelled or destroyed), so the queue does not go on with the command.
struct CancelUnlessAnswered {
  // A child of the run's token: cancelling the run reaches the queued command, while cancelling
  // this one call leaves the run alone.
  runtime::CancellationToken token;
  bool answered = false;
  ~CancelUnlessAnswered() {
    if (!answered) token.cancel();
  }
};

}  // namespace

// Has three endings: a result, nothing when the run was cancelled, or an exception for a failure,
// which execute_admitted turns into an error outcome. The queue is tried first when there is one;
// the direct run serves when there is none or when it gave no answer or did not start the command.
asio::awaitable<std::optional<ToolResult>> AgentLoop::execute_tool_queued_or_direct(std::string name, Json args,
                                                                                    ToolContext ctx,
                                                                                    runtime::CancellationToken cancel) {
  if (cancel.is_cancelled()) co_return std::nullopt;
  if (queue_) {
    CancelUnlessAnswered call{cancel.child()};
    // The command gets copies of the name, arguments and context, because the direct run further
    // down still needs them if the queue does not start the call.
    auto command = std::make_unique<ToolCommand>(executor_, name, args, ctx, config_.skill_registry);
    auto receiver = co_await queue_->submit_by_tool(name, std::move(command), call.token);
    // Not raced against the run's cancellation: the queue answers a cancelled call
    // once its command has left its lane or wound up.
    auto outcome = co_await receiver.recv();
    // Set before the outcome is looked at, so that the exceptions thrown below do not cancel a
    // command that has already been answered.
    call.answered = true;
    if (outcome && outcome->value) {
      const Json& value = *outcome->value;
      auto output = value.is_object() ? value.find("output") : value.end();
      if (!value.is_object() || output == value.end() || !output->is_string())
        throw Error(fmt::format("Queue result missing 'output' field for tool '{}'", name));
      ToolResult result;
      result.name = name;
      result.output = output->get<std::string>();
      result.exit_code = queued_exit_code(value);
      co_return result;
    }
    // A cancelled call is not run again directly.
    if (cancel.is_cancelled()) co_return std::nullopt;
    // No value came back and the run goes on. A closed channel or a command that never started
    // falls through to the direct run below; only a started command ends here with its error.
    if (!outcome) {
      log::warn("Queue channel closed for tool '{}', falling back to direct", name);
    } else if (!outcome->started) {
      log::warn("Queue execution failed for tool '{}', falling back to direct: {}", name, outcome->error);
    } else {
      // The queued attempt ran: its failure is the call's outcome, the tool does
      // not run a second time.
      throw Error(outcome->error);
    }
  }
  if (config_.tool_timeout_ms) {
    const uint64_t limit = *config_.tool_timeout_ms;
    auto work = executor_->execute_with_context(name, std::move(args), std::move(ctx));
    auto limited = runtime::timeout_at(runtime::deadline_after_ms(limit), std::move(work));
    // The time limit sits inside the cancellation, which gives two layers to unpack: an empty
    // outer value means the run was cancelled, an empty inner one that the limit passed. With a
    // limit of 5000 the error reads "timed out after 5000ms", a phrase tool_error_to_tuple marks
    // as transient.
    auto result = co_await runtime::until_cancelled(std::move(limited), cancel);
    if (!result) co_return std::nullopt;
    if (!*result) throw Error(fmt::format("Tool '{}' timed out after {}ms", name, limit));
    co_return std::move(**result);
  }
  auto work = executor_->execute_with_context(name, std::move(args), std::move(ctx));
  auto result = co_await runtime::until_cancelled(std::move(work), cancel);
  if (!result) co_return std::nullopt;
  co_return std::move(*result);
}

namespace {

// The run's own checks, then those of the runs around it.
asio::awaitable<void> authorize_inner_call(ToolCallGuards guards, ToolCallToAdmit call) {
  // The guards and the call are copied here because the second check needs them again. That second
  // step is needed since authorize_call does not look at `enclosing`; its refusal comes back as
  // text and is thrown, so the tool sees both kinds of refusal as an exception.
  co_await authorize_call(guards, call);
  if (auto refusal = co_await enclosing_refusal(std::move(guards), std::move(call))) throw Error(std::move(*refusal));
}

}  // namespace

std::shared_ptr<const InnerCallAuthorizer> AgentLoop::make_inner_call_authorizer(
    std::shared_ptr<const ToolCallGuards> guards, std::filesystem::path workspace,
    std::filesystem::path given_workspace, std::shared_ptr<ToolExecutor> executor) {
  // The returned function owns all it uses, so it can outlive the code that made it. `guards` must
  // not be null, while `executor` may be. The lambda is no coroutine itself: it hands its values
  // to authorize_inner_call as parameters, so the running check does not depend on the lambda's
  // captures.
  return std::make_shared<const InnerCallAuthorizer>([guards = std::move(guards), workspace = std::move(workspace),
                                                      given_workspace = std::move(given_workspace),
                                                      executor = std::move(executor)](
                                                         std::string name, Json args) -> asio::awaitable<void> {
    // Read before the name is moved into the request below.
    CallSetting setting = executor ? executor->call_setting(name) : CallSetting{};
    return authorize_inner_call(
        *guards,
        ToolCallToAdmit{
            std::move(name), std::move(args), guards->session_id, workspace, {}, std::move(setting), given_workspace});
  });
}

namespace {

// Passes a call's output chunks on as tool_output_delta events until the tool is
// done with its sender or the call has ended (`stop`); then what is still buffered.
// What has arrived when the relay gets to it goes out together, in deltas of at
// most kToolDeltaCap bytes, masked by `security` when there is one (holding back
// the end until the next chunk or the call's end shows it complete).
asio::awaitable<void> relay_tool_output(runtime::Receiver<ToolStreamEvent> chunks, EventSender events, std::string id,
                                        std::string name, SecurityProviderPtr security,
                                        runtime::CancellationToken stop) {
  std::optional<StreamMask> mask;
  if (security) mask.emplace(std::move(security));
  // Whether the run still listens.
  auto pass_on = [&](std::string text) -> asio::awaitable<bool> {
    // A text longer than the cap becomes several events sent together: 150000 bytes need at least
    // three deltas of up to 65536 bytes.
    std::vector<AgentEvent> deltas;
    for (std::string& piece : text::cut_into_pieces(std::move(text), kToolDeltaCap))
      deltas.push_back(AgentEvent{ToolOutputDeltaEvent{id, name, std::move(piece)}});
    // Having nothing to send is not the same as a closed run. The mask may be holding back the
    // whole text, so true keeps the relay going.
    if (deltas.empty()) co_return true;
    co_return co_await events.send_many_unless_closed(std::move(deltas));
  };
  // The batch must not be empty, as its first chunk is taken unchecked; both callers test that
  // first. One mask serves the whole stream and keeps state between batches, so batches have to be
  // joined in the order they arrived.
  auto joined = [&](std::vector<ToolStreamEvent> batch) {
    std::string text = std::move(batch.front().text);
    for (size_t i = 1; i < batch.size(); ++i) text += batch[i].text;
    return mask ? mask->push(text) : text;
  };
  while (true) {
    // Whether the wait ends through `stop` or because the channel has closed, the loop is left for
    // the drain below, not the function.
    auto next = co_await chunks.recv_many(kToolStreamCapacity, stop);
    if (!next) break;
    if (next->empty()) break;
    if (!co_await pass_on(joined(std::move(*next)))) co_return;
  }
  // Chunks sent just before the end can still sit in the channel. They are taken without waiting,
  // since nothing promises that more will come.
  std::vector<ToolStreamEvent> rest;
  while (auto chunk = chunks.try_recv()) rest.push_back(std::move(*chunk));
  if (!rest.empty() && !co_await pass_on(joined(std::move(rest)))) co_return;
  // Releases the end of the text that the mask held back. Without this step the last characters of
  // a masked stream could be missing from the deltas.
  if (mask) co_await pass_on(mask->finish());
}

}  // namespace

// Fills the context in stages: the guards always, the event senders only when the run has a
// listener, the output stream only when streaming is on. An early return leaves `relay` without a
// task. The caller keeps `relay` and finishes it once the tool has ended.
ToolContext AgentLoop::streaming_tool_context(const Run& run, const std::string& tool_id, const std::string& tool_name,
                                              ToolOutputRelay& relay) const {
  // Works on a copy, so the senders and guards of this call do not show up in the shared context
  // that other calls start from.
  ToolContext ctx = tool_context_;
  ctx.inner_call_authorizer = run.inner_call_authorizer;
  ctx.caller_guards = run.tool_guards;
  const auto& event_tx = run.event_tx;
  if (!event_tx) return ctx;
  ctx.agent_event_tx = run.tool_events;
  ctx.run_event_tx = std::make_shared<EventSender>(*event_tx);
  if (!stream_tool_output_) return ctx;
  auto [tx, rx] = runtime::channel<ToolStreamEvent>(kToolStreamCapacity);
  ctx.stream_tx = std::move(tx);
  // The relay gets the security provider itself because deltas leave while the tool is running,
  // before handle_result sanitizes the complete output.
  auto relaying =
      relay_tool_output(std::move(rx), *event_tx, tool_id, tool_name, config_.security_provider, relay.stop);
  relay.task = runtime::spawn_joinable(std::move(relaying));
  return ctx;
}

// Any exit code other than 0, negative ones included, makes the outcome an error. The output stays
// as the tool wrote it, without the retry advice that tool_error_to_tuple adds for exceptions.
ToolOutcome AgentLoop::tool_result_to_tuple(const ToolResult& result) {
  ToolOutcome out;
  out.output = result.output;
  out.exit_code = result.exit_code;
  out.is_error = result.exit_code != 0;
  out.metadata = result.metadata;
  out.images = result.images;
  return out;
}

// Sorts an exception by looking for known phrases anywhere in its lowercased text, and tells the
// model whether a retry makes sense. "Connection Refused by host" contains "connection refused"
// and is transient; "no such file" matches nothing and is permanent. The message itself is shown
// in its own case.
ToolOutcome AgentLoop::tool_error_to_tuple(const std::exception& error) {
  std::string message = error.what();
  std::string lower = message;
  // Going through unsigned char matters: tolower is undefined for the negative values that bytes
  // of non-ASCII text can have as plain char.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::string_view kTransient[] = {"timeout",
                                                    "timed out",
                                                    "connection refused",
                                                    "connection reset",
                                                    "broken pipe",
                                                    "temporarily unavailable",
                                                    "resource temporarily unavailable",
                                                    "os error 11",
                                                    "os error 35",
                                                    "rate limit",
                                                    "too many requests",
                                                    "service unavailable",
                                                    "network unreachable"};
  bool transient = false;
  for (auto phrase : kTransient)
    if (lower.find(phrase) != std::string::npos) {
      transient = true;
      break;
    }
  ToolOutcome out;
  out.output = fmt::format("Tool execution error: {}{}", message,
                           transient ? " [transient \xE2\x80\x94 you may retry this tool call]"
                                     : " [permanent \xE2\x80\x94 do not retry without changing the arguments]");
  // Kept in step with `is_error`, because result handling judges success for the hook and the
  // memory by the exit code.
  out.exit_code = 1;
  out.is_error = true;
  return out;
}

// A name belongs here only if the tool writes nothing but the file in its "path" argument:
// handle_tool_calls compares just those paths to decide that calls are independent. One unlisted
// tool makes the whole answer run one call at a time.
bool AgentLoop::is_parallel_safe_write(std::string_view name) {
  return name == "edit_file" || name == "write_file" || name == "create_file" || name == "append_to_file" ||
         name == "replace_in_file";
}

// Gives nothing for arguments that are no object or whose "path" is absent or not a string, as in
// {"path": 3}. Such a call keeps its answer out of the parallel batch.
std::optional<std::string> AgentLoop::extract_write_path(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("path");
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Returns at once; the hook runs in a task of its own and cannot delay or change the result. All
// parameters are taken by value so that the task owns them after the call is over.
void AgentLoop::fire_post_tool_use(std::string session_id, std::string tool_name, Json args, std::string output,
                                   bool success, uint64_t duration_ms) const {
  if (!config_.hook_executor) return;
  PostToolUseEvent payload;
  payload.session_id = std::move(session_id);
  payload.tool = std::move(tool_name);
  payload.args = std::move(args);
  payload.result.success = success;
  payload.result.output = std::move(output);
  // The hook sees only 0 or 1 here, so a tool that ended with 127 is reported with 1.
  payload.result.exit_code = success ? 0 : 1;
  payload.result.duration_ms = duration_ms;
  // Path patterns match the path in the spellings pre_tool_use gave them.
  std::optional<std::filesystem::path> workspace;
  if (has_path_argument(payload.tool)) workspace = tool_context_.workspace;
  // The lambda captures nothing and gets its data as parameters, which a coroutine copies into its
  // own frame. Captures would be gone with the temporary lambda while the detached task still ran.
  runtime::spawn([](std::shared_ptr<HookExecutor> hooks, PostToolUseEvent payload,
                    std::optional<std::filesystem::path> workspace,
                    std::filesystem::path given_workspace) -> asio::awaitable<void> {
    if (workspace) {
      // Copies the name and arguments, since the payload itself must stay whole for the hook. The
      // spelling is done as blocking work, and its result is put into the payload before the hook
      // fires.
      auto spell = [name = payload.tool, args = payload.args, workspace = *workspace] {
        return spell_paths(name, args, workspace);
      };
      PathSpellings paths = co_await runtime::spawn_blocking(std::move(spell));
      payload.judged_args = judged_args(std::move(paths), *workspace, given_workspace);
    }
    co_await hooks->fire(HookEvent{std::move(payload)});
  }(config_.hook_executor, std::move(payload), std::move(workspace), tool_context_.given_workspace));
}

// Also detached, with the event already built by the caller. Data goes in as parameters for the
// same lifetime reason as in fire_post_tool_use.
void AgentLoop::fire_post_response(HookEvent event) const {
  if (!config_.hook_executor) return;
  runtime::spawn([](std::shared_ptr<HookExecutor> hooks, HookEvent event) -> asio::awaitable<void> {
    co_await hooks->fire(std::move(event));
  }(config_.hook_executor, std::move(event)));
}

// Builds the error event from its parts and fires it without waiting, so reporting an error does
// not hold up the run that failed. Does nothing without a hook executor.
void AgentLoop::fire_on_error(std::string session_id, ErrorType error_type, std::string message, Json context) const {
  if (!config_.hook_executor) return;
  OnErrorEvent payload;
  payload.session_id = std::move(session_id);
  payload.error_type = error_type;
  payload.error_message = std::move(message);
  payload.context = std::move(context);
  runtime::spawn([](std::shared_ptr<HookExecutor> hooks, HookEvent event) -> asio::awaitable<void> {
    co_await hooks->fire(std::move(event));
  }(config_.hook_executor, HookEvent{std::move(payload)}));
}

}  // namespace uruz
