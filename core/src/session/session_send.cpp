// The blocking prompt road of a session (`send`, `send_with_attachments`'s run,
// `execute`): slash commands, the run with its forwarding task, how the run's
// messages enter the history, auto-save, and the scheduled prompts sent after a
// successful prompt.
#include <fmt/format.h>

#include "commands/command_registry.hpp"
#include "commands/command_runner.hpp"
#include "error.hpp"
#include "log.hpp"
#include "runtime/join_handle.hpp"
#include "session/agent_session.hpp"
#include "session/history_merge.hpp"
#include "session/prompt_setup.hpp"
#include "session/session_commands.hpp"

namespace uruz {

namespace {

// Whether a failed run got as far as an answer of the model.
bool did_work(const std::vector<Message>& messages, size_t start_len) {
  for (size_t i = start_len; i < messages.size(); ++i)
    if (messages[i].role == "assistant") return true;
  return false;
}

// Clears the drain flag on every way out of a drain.
struct DrainFlag {
  std::atomic<bool>& flag;
  ~DrainFlag() { flag.store(false); }
};

}  // namespace

std::vector<Message> AgentSession::conversation(const std::optional<std::vector<Message>>& history) const {
  // Room for what a run usually adds, so that its first messages do not move the
  // whole list to a larger block on whichever worker runs it.
  constexpr size_t kRunHeadroom = 16;
  std::vector<Message> out;
  if (history) {
    out.reserve(history->size() + kRunHeadroom);
    out.assign(history->begin(), history->end());
    return out;
  }
  auto guard = read_or_recover(history_);
  out.reserve(guard->size() + kRunHeadroom);
  out.assign(guard->begin(), guard->end());
  return out;
}

asio::awaitable<std::optional<AgentResult>> AgentSession::answer_command(std::string prompt,
                                                                         std::optional<std::vector<Message>> history) {
  if (!CommandRegistry::is_command(prompt)) co_return std::nullopt;
  auto commands = std::make_shared<SessionCommands>(*this);
  auto output = co_await run_command(parts_.command_registry, commands, std::move(prompt));
  if (!output) co_return std::nullopt;
  AgentResult result;
  if (output->action && output->action->kind == CommandAction::Kind::BtwQuery) {
    BtwResult answer = co_await btw(output->action->payload);
    result.text = std::move(answer.answer);
    result.usage = answer.usage;
  } else {
    result.text = std::move(output->text);
  }
  result.messages = conversation(history);
  co_return result;
}

std::vector<Message> AgentSession::paired_for_request(std::vector<Message> messages, bool given) const {
  PairingRepair repair = pair_tool_calls(messages, kUnpairedCallReason);
  if (repair.any())
    log::warn(
        "{} repaired: {} tool calls without a result closed, {} tool results without their call left out "
        "session_id={}",
        given ? "Given history" : "Session history for the request", repair.closed, repair.dropped, parts_.session_id);
  return messages;
}

AgentSession::RunStart AgentSession::run_conversation(const std::optional<std::vector<Message>>& history) const {
  std::vector<Message> copied = conversation(history);
  const size_t history_len = copied.size();
  return RunStart{paired_for_request(std::move(copied), history.has_value()), history_len};
}

std::optional<AgentSession::RunStart> AgentSession::starting_conversation(
    const std::string& prompt, std::optional<std::vector<Message>>& history) const {
  if (CommandRegistry::is_command(prompt)) return std::nullopt;
  if (!history) return run_conversation(history);
  // The run is all that needs the given messages; a second copy of a large history
  // would double what the prompt holds.
  std::vector<Message> given = std::exchange(*history, {});
  const size_t given_len = given.size();
  return RunStart{paired_for_request(std::move(given), true), given_len};
}

// Not a coroutine: the conversation is copied here, on the caller's thread, before
// the prompt goes to the runtime. Each worker thread has a heap of its own; a copy
// made on whichever worker runs the prompt would, prompt after prompt, leave room
// the size of the history in every worker's heap. A host that prompts from one
// thread keeps one such copy.
asio::awaitable<AgentResult> AgentSession::send(std::string prompt, std::optional<std::vector<Message>> history) {
  auto start = starting_conversation(prompt, history);
  return send_prompt(std::move(prompt), std::move(history), std::move(start));
}

asio::awaitable<AgentResult> AgentSession::send_prompt(std::string prompt, std::optional<std::vector<Message>> history,
                                                       std::optional<RunStart> start,
                                                       std::optional<runtime::CancellationToken> parent) {
  ensure_cron_started();
  if (CommandRegistry::is_command(prompt))
    if (auto answered = co_await answer_command(prompt, history)) co_return std::move(*answered);
  if (parts_.init_warning) log::warn("Session init warning: {} session_id={}", *parts_.init_warning, parts_.session_id);
  RunStart from = start ? std::move(*start) : run_conversation(history);
  // The prompt goes on to the run: one copy fewer of a large one.
  PromptSetup setup{
      build_agent_loop(), std::move(from.messages), std::move(prompt), false, history.has_value(), 0, 0, {}};
  setup.start_len = setup.conversation.size();
  setup.history_len = from.history_len;
  setup.parent = std::move(parent);
  AgentResult result = co_await run_to_result(std::move(setup));
  co_await send_due_scheduled_prompts();
  co_return result;
}

asio::awaitable<std::string> AgentSession::execute(std::string prompt) {
  AgentResult result = co_await send(std::move(prompt), std::nullopt);
  co_return std::move(result.text);
}

asio::awaitable<AgentResult> AgentSession::run_to_result(PromptSetup setup) {
  auto [run_tx, run_rx] = runtime::channel<AgentEvent>(kPromptEventCapacity);
  const uint64_t run = tracking_->next_run();
  auto forwarding = runtime::spawn_joinable(
      forward_run_events(std::move(run_rx), tracking_, run, totals_, model_price(), std::nullopt));

  // Nobody reads the run's tool output as it comes: the forwarding task passes no
  // event on.
  setup.loop.stream_tool_output(false);
  runtime::CancellationToken token = setup.parent ? setup.parent->child() : runtime::CancellationToken{};
  auto running = running_prompts_.enter(token);
  std::optional<AgentResult> result;
  std::optional<std::vector<Message>> kept;
  std::optional<std::string> failure;
  try {
    if (setup.from_messages) {
      result.emplace(co_await setup.loop.execute_from_messages(std::move(setup.conversation), std::nullopt,
                                                               std::move(run_tx), token));
    } else {
      result.emplace(co_await setup.loop.execute_with_session(std::move(setup.conversation), std::move(setup.prompt),
                                                              parts_.session_id, std::move(run_tx), token));
    }
  } catch (const RunError& e) {
    failure = e.message();
    kept = e.messages();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  running.release();
  // The run has let go of every sender: the forwarding task ends once it has
  // applied the last event.
  auto summary = co_await forwarding.join();
  const bool compacted = summary && summary->compacted;
  co_await tracking_->clear_run(run);

  if (failure) {
    if (!setup.history_given && kept && did_work(*kept, setup.start_len)) {
      pair_tool_calls(*kept,
                      fmt::format("Tool call was not completed: the run ended before its result ({}).", *failure));
      commit_run_messages(setup.start_len, setup.history_len, *kept, compacted);
      co_await auto_save();
    }
    throw CodeError::internal(Error(*failure));
  }
  if (!setup.history_given) {
    commit_run_messages(setup.start_len, setup.history_len, result->messages, compacted);
    co_await auto_save();
  }
  co_return std::move(*result);
}

void AgentSession::commit_run_messages(size_t start_len, size_t history_len, const std::vector<Message>& run_messages,
                                       bool compacted) {
  // Only what the run added is copied, not the conversation it started from.
  std::vector<Message> taken;
  if (compacted) {
    taken = run_messages;
  } else {
    const size_t from = std::min(start_len, run_messages.size());
    taken.assign(run_messages.begin() + static_cast<std::ptrdiff_t>(from), run_messages.end());
    history_len = 0;
  }
  auto guard = write_or_recover(history_);
  *guard = merge_run_messages(std::move(*guard), history_len, std::move(taken), compacted);
}

asio::awaitable<void> AgentSession::auto_save() {
  if (!parts_.auto_save) co_return;
  std::optional<std::string> failure;
  try {
    co_await save();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) log::warn("Auto-save failed for session {}: {}", parts_.session_id, *failure);
}

asio::awaitable<void> AgentSession::send_due_scheduled_prompts() {
  if (draining_.exchange(true)) co_return;
  DrainFlag reset{draining_};
  // The drain is one of the session's running prompts: `cancel` ends the fire being
  // sent (its run's token is a child of this one) and the drain with it.
  runtime::CancellationToken drain;
  auto running = running_prompts_.enter(drain);
  std::vector<ScheduledFire> fires;
  {
    auto guard = co_await fires_lock_.lock();
    fires = fires_.take_all();
  }
  for (size_t i = 0; i < fires.size(); ++i) {
    if (drain.is_cancelled()) {
      std::vector<ScheduledFire> unsent(std::make_move_iterator(fires.begin() + static_cast<std::ptrdiff_t>(i)),
                                        std::make_move_iterator(fires.end()));
      log::info("Scheduled prompts cancelled: {} left due for the next prompt session_id={}", unsent.size(),
                parts_.session_id);
      auto guard = co_await fires_lock_.lock();
      fires_.put_back(std::move(unsent));
      break;
    }
    const ScheduledFire& fire = fires[i];
    log::debug("Firing scheduled cron task task_id={}", fire.task_id);
    std::optional<std::string> failure;
    try {
      std::optional<std::vector<Message>> none;
      co_await send_prompt(fire.prompt, std::nullopt, starting_conversation(fire.prompt, none), drain);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) log::warn("Scheduled task failed: {} task_id={}", *failure, fire.task_id);
  }
}

}  // namespace uruz
