// The streamed prompt road of a session: slash commands answered as a short event
// stream, and ordinary prompts run by three tasks (run, forwarding, finishing)
// while the caller reads the events. Nothing of a streamed prompt's outcome
// enters the session.
#include <fmt/format.h>

#include "commands/command_registry.hpp"
#include "commands/command_runner.hpp"
#include "llm/client.hpp"
#include "session/agent_session.hpp"
#include "session/prompt_setup.hpp"
#include "session/session_commands.hpp"

namespace uruz {

namespace {

using EventTx = runtime::Sender<AgentEvent>;

// Gives a finished text the shape of a streamed answer: one delta with the whole text, then an end
// event that repeats it with an empty usage. Each send tolerates a reader that has gone away.
asio::awaitable<void> reply_with_text(std::string text, EventTx tx) {
  AgentEvent delta{TextDeltaEvent{text}};
  co_await tx.send_unless_closed(std::move(delta));
  AgentEvent end{AgentEndEvent{text, TokenUsage{}, std::nullopt}};
  co_await tx.send_unless_closed(std::move(end));
}

// Asks the model one question on top of a copy of the history. The question is appended to that
// copy only, so the session's own history stays as it was.
asio::awaitable<void> answer_side_question(std::vector<Message> history, std::string question,
                                           std::shared_ptr<LlmClient> llm, EventTx tx) {
  history.push_back(Message::user(question));
  std::optional<LlmResponse> response;
  // The error text is kept until after the handler because a coroutine may not co_await inside a
  // catch block, and reporting the error needs an awaited send.
  std::string failure;
  try {
    response.emplace(co_await llm->complete(std::move(history), btw_system_prompt(), {}));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!response) {
    AgentEvent error{ErrorEvent{fmt::format("btw failed: {}", failure)}};
    co_await tx.send_unless_closed(std::move(error));
    co_return;
  }
  std::string answer = response->text();
  // The usage of the call travels in this event; the end event after it carries an empty
  // TokenUsage, so a reader that wants the tokens must take them here.
  AgentEvent answered{BtwAnswerEvent{question, answer, response->usage}};
  co_await tx.send_unless_closed(std::move(answered));
  AgentEvent end{AgentEndEvent{answer, TokenUsage{}, std::nullopt}};
  co_await tx.send_unless_closed(std::move(end));
}

// Runs the prompt; the outcome is dropped. The prompt leaves the running table as
// soon as the run is over.
asio::awaitable<void> run_streamed_prompt(AgentLoop loop, std::vector<Message> conversation, std::string prompt,
                                          bool from_messages, std::string session_id, EventTx run_tx,
                                          runtime::CancellationToken token, RunningPrompts::Entry running) {
  try {
    if (from_messages)
      co_await loop.execute_from_messages(std::move(conversation), std::nullopt, std::move(run_tx), token);
    else
      co_await loop.execute_with_session(std::move(conversation), std::move(prompt), std::move(session_id),
                                         std::move(run_tx), token);
  } catch (const std::exception&) {
  }
  // Reached after a failed run too, because the handler above swallows the exception.
  running.release();
}

// Ends a streamed prompt in a fixed order: the run, then the forwarding of its last events, then
// the clearing of its tracking. The forwarding task works with the same tracking and run id, so
// clearing earlier could let a late event bring back state of a finished run.
asio::awaitable<void> finish_streamed_prompt(runtime::JoinHandle<void> run,
                                             runtime::JoinHandle<ForwardSummary> forwarding,
                                             std::shared_ptr<RuntimeTracking> tracking, uint64_t run_id) {
  co_await run.join();
  co_await forwarding.join();
  co_await tracking->clear_run(run_id);
}

}  // namespace

// Not a coroutine, for the reason given at `send`.
asio::awaitable<PromptStream> AgentSession::stream(std::string prompt, std::optional<std::vector<Message>> history) {
  // Must come before the moves below: it reads the prompt and may take the messages out of the
  // history. The optional then stays engaged but empty, so stream_prompt still sees that a history
  // was given.
  auto start = starting_conversation(prompt, history);
  return stream_prompt(std::move(prompt), std::move(history), std::move(start));
}

// A slash command that yields no output falls through and runs as an ordinary prompt. That is why
// run_command gets a copy of the prompt here, and why the conversation may still have to be built
// below.
asio::awaitable<PromptStream> AgentSession::stream_prompt(std::string prompt,
                                                          std::optional<std::vector<Message>> history,
                                                          std::optional<RunStart> start) {
  ensure_cron_started();
  if (CommandRegistry::is_command(prompt)) {
    auto commands = std::make_shared<SessionCommands>(*this);
    auto output = co_await run_command(parts_.command_registry, commands, prompt);
    if (output) {
      auto [tx, rx] = runtime::channel<AgentEvent>(kPromptEventCapacity);
      runtime::JoinHandle<void> task;
      if (output->action && output->action->kind == CommandAction::Kind::BtwQuery) {
        // A side question answers from the session history, whatever history was given.
        auto job = answer_side_question(paired_for_request(this->history(), false), output->action->payload,
                                        llm_client(), std::move(tx));
        task = runtime::spawn_joinable(std::move(job));
      } else {
        auto job = reply_with_text(std::move(output->text), std::move(tx));
        task = runtime::spawn_joinable(std::move(job));
      }
      // Returned while the task may still be sending; the caller reads the events from rx as they
      // arrive.
      co_return PromptStream{std::move(rx), std::move(task)};
    }
  }
  RunStart from = start ? std::move(*start) : run_conversation(history);
  PromptSetup setup{
      build_agent_loop(), std::move(from.messages), std::move(prompt), false, history.has_value(), 0, 0, {}};
  // Taken after the pairing repair, while history_len counts the messages before it. If the repair
  // drops one stray tool result from 10 messages, start_len is 9 and history_len 10.
  setup.start_len = setup.conversation.size();
  setup.history_len = from.history_len;
  co_return co_await run_streamed(std::move(setup));
}

asio::awaitable<PromptStream> AgentSession::run_streamed(PromptSetup setup) {
  auto [caller_tx, caller_rx] = runtime::channel<AgentEvent>(kPromptEventCapacity);
  auto [run_tx, run_rx] = runtime::channel<AgentEvent>(kPromptEventCapacity);
  const uint64_t run = tracking_->next_run();
  runtime::CancellationToken token;
  // Entered before any task is spawned, so a cancel can reach the run from its first step. The
  // entry moves into the run's task, which releases it.
  auto running = running_prompts_.enter(token);

  // Events go from the run through run_tx to this task and from there to the caller. It receives
  // the one caller_tx, so no other task can hold the caller's stream open.
  auto forward = forward_run_events(std::move(run_rx), tracking_, run, totals_, model_price(), std::move(caller_tx));
  auto forwarding = runtime::spawn_joinable(std::move(forward));
  auto job = run_streamed_prompt(std::move(setup.loop), std::move(setup.conversation), std::move(setup.prompt),
                                 setup.from_messages, parts_.session_id, std::move(run_tx), token, std::move(running));
  auto run_task = runtime::spawn_joinable(std::move(job));
  auto finish = finish_streamed_prompt(std::move(run_task), std::move(forwarding), tracking_, run);
  auto finished = runtime::spawn_joinable(std::move(finish));
  // The handle is that of the finishing task, so joining it waits for the run, the forwarding and
  // the clearing.
  co_return PromptStream{std::move(caller_rx), std::move(finished)};
}

}  // namespace uruz
