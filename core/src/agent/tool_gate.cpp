// The guard rails every tool call of an answer passes, in answer order: malformed
// arguments, then the admission checks (the skills' allow-lists, the pre_tool_use
// hook, the permission checker, the confirmation policy) and the user's
// confirmation; then execution and result handling. A refused call is answered
// with a fixed text the model can act on, and reported as its check asks.
#include <chrono>
#include <set>

#include "agent/loop.hpp"
#include "agent/run_state.hpp"
#include "agent/tool_admission.hpp"
#include "agent_memory/agent_memory.hpp"
#include "hitl/confirmation_manager.hpp"
#include "hooks/engine.hpp"
#include "log.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"
#include "security/provider.hpp"
#include "telemetry/span.hpp"
#include "tools/executor.hpp"
#include "uuid.hpp"

namespace uruz {

namespace {

// Gives a refusal the shape of a failed tool call, so handle_result can take it like any other
// outcome: exit code 1 makes it a failure for the hook and the memory too.
ToolOutcome refusal(std::string text) {
  ToolOutcome out;
  out.output = std::move(text);
  out.exit_code = 1;
  out.is_error = true;
  return out;
}

// Both forms carry the call's id, by which the model matches a result to the call it made.
Message result_message(const ToolCall& call, const ToolOutcome& outcome) {
  if (!outcome.images.empty())
    return Message::tool_result_with_images(call.id, outcome.output, outcome.images, outcome.is_error);
  return Message::tool_result(call.id, outcome.output, outcome.is_error);
}

}  // namespace

// Takes its arguments by value because it runs as a task of its own. An exception from one write
// becomes that call's outcome and leaves the others running. The index travels with the result
// since tasks may finish in any order.
asio::awaitable<std::pair<size_t, ToolOutcome>> AgentLoop::run_batch_call(std::shared_ptr<ToolExecutor> executor,
                                                                          ToolCall call, ToolContext ctx,
                                                                          size_t index) {
  std::optional<ToolOutcome> outcome;
  try {
    ToolResult result = co_await executor->execute_with_context(call.name, call.args, std::move(ctx));
    outcome = tool_result_to_tuple(result);
  } catch (const std::exception& e) {
    outcome = tool_error_to_tuple(e);
  }
  co_return std::pair{index, std::move(*outcome)};
}

// Takes a fresh snapshot for each check. When calls run one after the other, the hook therefore
// sees the outcome of the first among the recent tools when it judges the second.
ToolCallToAdmit AgentLoop::to_admit(const Run& run, const ToolCall& call) const {
  return ToolCallToAdmit{call.name,
                         call.args,
                         run.session_text(),
                         tool_context_.workspace,
                         std::vector<std::string>(run.recent_tools.begin(), run.recent_tools.end()),
                         executor_ ? executor_->call_setting(call.name) : CallSetting{},
                         tool_context_.given_workspace};
}

// Chooses between one parallel batch and strict answer order, for the whole answer and never for a
// part of it. Hooks, a confirmation manager or an enclosing run rule the batch out at once, as
// does a missing permission checker, because then no call could be plainly allowed.
asio::awaitable<void> AgentLoop::handle_tool_calls(Run& run, std::vector<ToolCall> calls) {
  // A nested run's calls also answer to the runs around it, one at a time.
  bool batch = calls.size() >= 2 && !config_.hook_executor && !config_.confirmation_manager &&
               config_.permission_checker && !guards_.enclosing;
  if (batch) {
    std::set<std::string> paths;
    for (const auto& call : calls) {
      auto path = extract_write_path(call.args);
      if (!is_parallel_safe_write(call.name) || !path) {
        batch = false;
        break;
      }
      // "./a" and "a" name one file: such calls must run one after the other.
      paths.insert((tool_context_.workspace / *path).lexically_normal().string());
      // Without hooks and a confirmation manager only the skills and an "allow" of
      // the permission checker admit a call.
      ToolCallToAdmit request = to_admit(run, call);
      // This verdict only decides about the batch. If a later call spoils it, nothing has run yet,
      // and every call is admitted anew in admit_and_execute, which also reports the refusals.
      ToolAdmission admission = co_await admit_tool_call(guards_, std::move(request));
      if (admission.verdict != ToolAdmission::Verdict::Allowed) {
        batch = false;
        break;
      }
    }
    // The set drops duplicates, so a smaller count means two calls share a file. Writes to "a",
    // "./a" and "b" give two paths for three calls and run in order.
    if (batch && paths.size() != calls.size()) batch = false;
  }
  if (batch) {
    co_await run_parallel_batch(run, calls);
    co_return;
  }
  for (const auto& call : calls) {
    // Checked before each call, so a cancellation during one tool keeps the next from starting.
    run.fail_if_cancelled();
    co_await admit_and_execute(run, call);
  }
}

// Takes one call from its arguments to its answer. Each path that does not end the run adds one
// tool result to the messages, so that no call of the model stays unanswered.
asio::awaitable<void> AgentLoop::admit_and_execute(Run& run, const ToolCall& call) {
  ++run.tool_calls_count;
  // Taken before admission, so the reported duration includes the time spent in the hook and
  // waiting for the user, not just the tool's own run.
  const auto started = std::chrono::steady_clock::now();
  log::info("Tool execution started tool_name={} tool_id={}", call.name, call.id);

  // Arguments that could not be parsed arrive as an object with the error text under this key. The
  // object test comes first because other JSON values have no keys to search.
  auto parse_error = call.args.is_object() ? call.args.find("__parse_error") : call.args.end();
  if (call.args.is_object() && parse_error != call.args.end() && parse_error->is_string()) {
    // Counts across the answers of a run, not within one. With max_parse_retries at 2, the first
    // two malformed calls in a row are answered with their error so the model can correct itself,
    // and the third, 3 > 2, also ends the run.
    ++run.malformed_in_a_row;
    std::string text = "Error: " + parse_error->get<std::string>();
    log::warn("Malformed tool arguments from LLM tool={} parse_error_count={} max_parse_retries={}", call.name,
              run.malformed_in_a_row, config_.max_parse_retries);
    AgentEvent ended{ToolEndEvent{call.id, call.name, text, 1, std::nullopt}};
    co_await send(run, std::move(ended));
    run.messages.push_back(Message::tool_result(call.id, text, true));
    if (run.malformed_in_a_row > config_.max_parse_retries) {
      std::string message =
          fmt::format("LLM produced malformed tool arguments {} time(s) in a row (max_parse_retries={}); giving up",
                      run.malformed_in_a_row, config_.max_parse_retries);
      log::error("{}", message);
      AgentEvent error{ErrorEvent{message}};
      co_await send(run, std::move(error));
      run.fail(message);
    }
    co_return;
  }
  // Well-formed arguments end the row, even if the call is refused further down.
  run.malformed_in_a_row = 0;

  // Used for skill and hook refusals, which send a denial event and answer the model but skip
  // handle_result: no tool end event, no post-tool hook and no memory entry. The lambda refers to
  // local variables, so it must be awaited right where it is called.
  auto deny_quietly = [&](std::string text) -> asio::awaitable<void> {
    AgentEvent denied{PermissionDeniedEvent{call.id, call.name, call.args, text}};
    co_await send(run, std::move(denied));
    run.messages.push_back(Message::tool_result(call.id, text, true));
  };

  using Check = ToolAdmission::Check;
  using Verdict = ToolAdmission::Verdict;
  // The pre_tool_use hook may wait on a hook server: the run's cancellation ends it.
  auto admitting = admit_tool_call(guards_, to_admit(run, call));
  std::optional<ToolAdmission> admitted = co_await runtime::until_cancelled(std::move(admitting), run.cancel);
  // The lines below read the admission without a further test and rely on run.fail not returning.
  if (!admitted) run.fail("Operation cancelled by user");
  ToolAdmission& admission = *admitted;
  // Branches on the check before the verdict, because each check reports in its own way. Skills
  // and the hook decide a call only by refusing it, so their cases do not look at the verdict.
  switch (admission.decided_by) {
    case Check::Skills:
      log::info("Tool blocked by skill registry tool_name={}", call.name);
      co_await deny_quietly(std::move(admission.refusal));
      break;
    case Check::Hook:
      log::info("Tool blocked by PreToolUse hook tool_name={}", call.name);
      co_await deny_quietly(std::move(admission.refusal));
      break;
    case Check::Permission: {
      if (admission.verdict == Verdict::Allowed) {
        log::info("Tool permission: allow tool_name={} permission=allow", call.name);
        co_await execute_admitted(run, call, started, true);
        break;
      }
      log::info("Tool permission denied tool_name={} permission=deny", call.name);
      // Listeners get this fixed reason, while the model is shown the admission's own text. Unlike
      // the quiet denials, this one then goes through handle_result and so also gets a tool end
      // event.
      AgentEvent denied{
          PermissionDeniedEvent{call.id, call.name, call.args, "Blocked by deny rule in permission policy"}};
      co_await send(run, std::move(denied));
      co_await handle_result(run, call, refusal(std::move(admission.refusal)), started);
      break;
    }
    case Check::Confirmation:
      log::info("Tool permission: ask tool_name={} permission=ask", call.name);
      if (admission.verdict == Verdict::Refused) {
        log::warn("Tool requires confirmation but no HITL manager configured tool_name={}", call.name);
        co_await handle_result(run, call, refusal(std::move(admission.refusal)), started);
      } else if (admission.verdict == Verdict::Allowed) {
        // The policy did not ask about this tool, so the call runs without a prompt, and
        // `remember` is false: its result goes to handle_result_unremembered.
        co_await execute_admitted(run, call, started, false);
      } else {
        co_await confirm_and_execute(run, call, started);
      }
      break;
  }
}

// Reached only for a verdict of NeedsConfirmation, which needs a confirmation manager, so the
// manager is used without a null test.
asio::awaitable<void> AgentLoop::confirm_and_execute(Run& run, const ToolCall& call, Instant started) {
  auto manager = config_.confirmation_manager;
  // Read once and kept, so the limit shown to the user, the deadline of the wait and the action on
  // timeout all come from the same policy even if it is changed meanwhile.
  ConfirmationPolicy policy = co_await manager->policy();
  const uint64_t limit = policy.default_timeout_ms;
  // The request is registered before the event goes out. An answer sent the moment the event
  // arrives then finds a request waiting for it.
  auto receiver = co_await manager->request_confirmation(call.id, call.name, call.args);
  AgentEvent required{ConfirmationRequiredEvent{call.id, call.name, call.args, limit}};
  co_await send(run, std::move(required));

  // The wait ends with the answer, the closing of the channel, the time limit or
  // the run's cancellation.
  auto waited = co_await runtime::until_cancelled(
      runtime::timeout_at(runtime::deadline_after_ms(limit), receiver.recv()), run.cancel);
  if (!waited) run.fail("Operation cancelled by user");
  auto& answer = *waited;
  // Three layers are unpacked here: an empty `waited` was a cancellation, an empty `answer` means
  // the limit passed, and an empty value inside `answer` means the channel closed. Only when all
  // are filled is there a response.
  if (answer && *answer) {
    const ConfirmationResponse& response = **answer;
    AgentEvent received{ConfirmationReceivedEvent{call.id, response.approved, response.reason}};
    co_await send(run, std::move(received));
    if (response.approved) {
      co_await execute_admitted(run, call, started, true);
    } else {
      co_await handle_result(run, call, refusal(rejected_by_user_text(call.name, response.reason, RetryAdvice::Given)),
                             started);
    }
    co_return;
  }
  if (answer) {  // the sender was dropped without an answer
    // Listeners see a closed channel as a timeout that rejected the call; the model gets the text
    // for a closed confirmation instead.
    AgentEvent timed_out{ConfirmationTimeoutEvent{call.id, "rejected"}};
    co_await send(run, std::move(timed_out));
    co_await handle_result(run, call, refusal(confirmation_closed_text(call.name)), started);
    co_return;
  }
  co_await manager->check_timeouts();
  // Any action other than AutoApprove rejects the call.
  const bool approve = policy.timeout_action == TimeoutAction::AutoApprove;
  AgentEvent timed_out{ConfirmationTimeoutEvent{call.id, approve ? "auto_approved" : "rejected"}};
  co_await send(run, std::move(timed_out));
  if (approve) {
    co_await execute_admitted(run, call, started, true);
  } else {
    co_await handle_result(run, call, refusal(confirmation_timed_out_text(call.name, limit, RetryAdvice::Given)),
                           started);
  }
}

// The common last stretch for every call admitted one at a time. `remember` only chooses how the
// result is handled afterwards, not how the tool runs.
asio::awaitable<void> AgentLoop::execute_admitted(Run& run, const ToolCall& call, Instant started, bool remember) {
  if (guards_.enclosing) {
    // Admitted by this run's own rules; the runs around it have their say last,
    // after the user (when asked) answered for this run.
    auto refused = co_await runtime::until_cancelled(enclosing_refusal(guards_, to_admit(run, call)), run.cancel);
    if (!refused) run.fail("Operation cancelled by user");
    // The outer value is present when the check finished; the inner one holds a refusal, or
    // nothing when every enclosing run agrees. The text is copied into the event first and moved
    // into the outcome only after that.
    if (*refused) {
      log::info("Tool refused by an enclosing run tool_name={}", call.name);
      AgentEvent denied{PermissionDeniedEvent{call.id, call.name, call.args, **refused}};
      co_await send(run, std::move(denied));
      co_await handle_result(run, call, refusal(std::move(**refused)), started);
      co_return;
    }
  }
  // Declared outside the try block, so the relay can be finished after a failed tool as well as
  // after a successful one.
  ToolOutputRelay output;
  ToolContext ctx = streaming_tool_context(run, call.id, call.name, output);
  ToolOutcome outcome;
  try {
    auto result = co_await execute_tool_queued_or_direct(call.name, call.args, std::move(ctx), run.cancel);
    if (!result) run.fail("Operation cancelled by user");
    outcome = tool_result_to_tuple(*result);
  } catch (const RunError&) {
    throw;
  } catch (const std::exception& e) {
    outcome = tool_error_to_tuple(e);
  }
  // The call's output deltas go out before its end.
  co_await output.finish();
  if (remember) {
    co_await handle_result(run, call, std::move(outcome), started);
  } else {
    co_await handle_result_unremembered(run, call, std::move(outcome), started);
  }
}

// The order matters: the output is sanitized first, so the hook, the memory, the event and the
// message all get the sanitized text. The model's message is added last.
asio::awaitable<void> AgentLoop::handle_result(Run& run, const ToolCall& call, ToolOutcome outcome, Instant started) {
  const auto duration = std::chrono::steady_clock::now() - started;
  telemetry::record_tool_result(outcome.exit_code, std::chrono::duration_cast<std::chrono::nanoseconds>(duration));
  if (config_.security_provider) outcome.output = config_.security_provider->sanitize_output(outcome.output);
  // Only the pre_tool_use hook reads the recent calls: without hooks they are not kept.
  if (config_.hook_executor) {
    // Each entry joins name, arguments and outcome, as in "write_file:{...} => error". New entries
    // go to the back and the oldest are dropped from the front, which keeps the list within
    // kRecentToolsKept.
    run.recent_tools.push_back(
        fmt::format("{}:{} => {}", call.name, to_text(call.args), outcome.is_error ? "error" : "ok"));
    while (run.recent_tools.size() > kRecentToolsKept) run.recent_tools.pop_front();
  }
  const auto duration_ms =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
  fire_post_tool_use(run.session_text(), call.name, call.args, outcome.output, outcome.exit_code == 0, duration_ms);
  // Awaited before the end event is sent, so a listener hears that the memory was stored before it
  // hears that the tool ended.
  if (config_.memory) co_await store_memory(run, call.name, outcome);
  AgentEvent ended{ToolEndEvent{call.id, call.name, outcome.output, outcome.exit_code, outcome.metadata}};
  co_await send(run, std::move(ended));
  run.messages.push_back(result_message(call, outcome));
}

// Differs from handle_result in more than its name: it writes neither the recent tools nor the
// memory, and it adds the message before sending the event and firing the hook. Sanitizing still
// comes first.
asio::awaitable<void> AgentLoop::handle_result_unremembered(Run& run, const ToolCall& call, ToolOutcome outcome,
                                                            Instant started) {
  if (config_.security_provider) outcome.output = config_.security_provider->sanitize_output(outcome.output);
  run.messages.push_back(result_message(call, outcome));
  const auto duration = std::chrono::steady_clock::now() - started;
  telemetry::record_tool_result(outcome.exit_code, std::chrono::duration_cast<std::chrono::nanoseconds>(duration));
  AgentEvent ended{ToolEndEvent{call.id, call.name, outcome.output, outcome.exit_code, outcome.metadata}};
  co_await send(run, std::move(ended));
  fire_post_tool_use(run.session_text(), call.name, call.args, outcome.output, outcome.exit_code == 0,
                     static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()));
}

// The outcome of one tool call goes to the memory as a success or a failure; the
// event names an id of its own, not the stored item's.
asio::awaitable<void> AgentLoop::store_memory(Run& run, const std::string& tool, const ToolOutcome& outcome) {
  const bool success = outcome.exit_code == 0;
  bool stored = true;
  try {
    std::vector<std::string> tools{tool};
    if (success) {
      auto remembered = config_.memory->remember_success(run.prompt, std::move(tools), outcome.output);
      co_await std::move(remembered);
    } else {
      auto remembered = config_.memory->remember_failure(run.prompt, outcome.output, std::move(tools));
      co_await std::move(remembered);
    }
  } catch (const std::exception& e) {
    // A memory that fails costs only a warning. The tool has already run and its result must still
    // reach the model, so the exception stops here and just the stored event is left out.
    log::warn("Failed to store memory after tool execution: {}", e.what());
    stored = false;
  }
  if (!stored) co_return;
  std::string type = success ? "success" : "failure";
  std::vector<std::string> tags{type, tool};
  AgentEvent stored_event{MemoryStoredEvent{new_uuid(), type, success ? 0.8f : 0.9f, std::move(tags)}};
  co_await send(run, std::move(stored_event));
}

// Expects what handle_tool_calls has established: every call admitted and no two writing the same
// file. Nothing is checked again here.
asio::awaitable<void> AgentLoop::run_parallel_batch(Run& run, const std::vector<ToolCall>& calls) {
  log::info("Parallel write batch: executing {} independent file writes concurrently count={}", calls.size(),
            calls.size());
  // The calls run concurrently; their results are taken in call order once all
  // have finished.
  std::vector<std::optional<ToolOutcome>> outcomes(calls.size());
  runtime::TaskSet<std::pair<size_t, ToolOutcome>> tasks;
  for (size_t i = 0; i < calls.size(); ++i) {
    // Each task gets its own copy of the call and the context, so tasks share neither.
    auto job = run_batch_call(executor_, calls[i], tool_context_, i);
    tasks.spawn(std::move(job));
  }
  while (auto done = co_await tasks.join_next()) {
    // Only this coroutine fills the slots, so they need no lock. If calls 0, 1 and 2 finish as 2,
    // 0, 1, each lands in its own slot and the loop below still reports 0, 1, 2. A task without a
    // value leaves its slot empty.
    if (done->value) outcomes[done->value->first] = std::move(done->value->second);
  }
  for (size_t i = 0; i < calls.size(); ++i) {
    // Counted here because batch calls do not pass through admit_and_execute, which counts the
    // others.
    ++run.tool_calls_count;
    // An empty slot still gets an answer, an error outcome, so the model receives one result for
    // each call it made.
    ToolOutcome outcome =
        outcomes[i] ? std::move(*outcomes[i]) : refusal("Tool execution error: task ended abnormally");
    if (config_.security_provider) outcome.output = config_.security_provider->sanitize_output(outcome.output);
    AgentEvent ended{ToolEndEvent{calls[i].id, calls[i].name, outcome.output, outcome.exit_code, outcome.metadata}};
    co_await send(run, std::move(ended));
    run.messages.push_back(result_message(calls[i], outcome));
  }
}

}  // namespace uruz
