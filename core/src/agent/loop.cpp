/*
 * Drives one run: a model call, then its tool calls, and again, until the model answers without a
 * tool call and no continuation is asked for. The state of a run lives in a Run local to the
 * coroutine, while the loop object holds the config, guard rails and tool context that runs start
 * from. Single events go out through send, which stops the relays and waits for them before an end
 * or error event. Cancellation and the turn limit are checked at the top of each turn.
 */
#include "agent/loop.hpp"

#include <algorithm>
#include <cctype>

#include "agent/event_relays.hpp"
#include "agent/run_state.hpp"
#include "agent_memory/agent_memory.hpp"
#include "hooks/engine.hpp"
#include "hooks/events.hpp"
#include "llm/client.hpp"
#include "log.hpp"
#include "queue/session_queue.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"
#include "security/provider.hpp"
#include "text/ascii_space.hpp"
#include "tools/executor.hpp"

namespace uruz {

namespace {

constexpr std::string_view kContinuationMessage =
    "The task is not yet complete. Continue working.\n\n"
    "Review what has been done so far and identify what still needs to be finished.\n"
    "Use tools to make progress \xE2\x80\x94 do not summarise or explain, just act.\n";

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Bytes from 0x80 up count as word bytes so that no phrase starts or ends inside a word with UTF-8
// letters. The apostrophe counts too: "now i" does not match in "now i'll", which "i'll " catches
// instead.
bool is_word_byte(unsigned char c) { return std::isalnum(c) || c == '_' || c == '\'' || c >= 0x80; }

// A phrase found where it starts a word (a phrase ending in a blank ends itself).
bool contains_phrase(std::string_view text, std::string_view phrase) {
  for (size_t at = text.find(phrase); at != std::string_view::npos; at = text.find(phrase, at + 1)) {
    bool starts_word = at == 0 || !is_word_byte(static_cast<unsigned char>(text[at - 1]));
    size_t end = at + phrase.size();
    // The phrase must not be empty, as back() is read. "next, i" is refused in "next, it" because
    // the t goes on with the word.
    bool ends_word = phrase.back() == ' ' || end >= text.size() || !is_word_byte(static_cast<unsigned char>(text[end]));
    if (starts_word && ends_word) return true;
  }
  return false;
}

// Room for the events the run's tools send (a sub-agent's) before the relay takes them.
constexpr size_t kToolEventCapacity = 256;

}  // namespace

AgentLoop::AgentLoop(AgentConfig config, ToolContext tool_context, std::shared_ptr<LlmClient> llm,
                     std::shared_ptr<ToolExecutor> executor, std::shared_ptr<ToolCommandQueue> queue)
    : config_(std::move(config)),
      guards_(ToolCallGuards::of(config_)),
      tool_context_(std::move(tool_context)),
      llm_(std::move(llm)),
      executor_(std::move(executor)),
      queue_(std::move(queue)) {
  tool_context_.opened_path_rules = opened_path_rules(guards_, tool_context_.workspace);
}

std::string AgentLoop::system_prompt() const { return config_.prompt_slots.build(); }

bool AgentLoop::looks_incomplete(std::string_view text) {
  std::string trimmed(text::trim_ascii_space(text));
  if (trimmed.empty()) return true;
  // Short one-line answers only, counted in bytes: "Here are the files:" (19 bytes) is unfinished,
  // while a longer text may end in a colon.
  if (trimmed.size() < 80 && trimmed.find('\n') == std::string::npos) {
    if (ends_with(trimmed, ":") || ends_with(trimmed, ",")) return true;
    if (trimmed.size() > 2 && (ends_with(trimmed, "...") || ends_with(trimmed, "\xE2\x80\xA6"))) return true;
  }
  // Intentions count only in the answer's last paragraph and as whole words: an
  // answer that announces its next step is unfinished, one that closes politely
  // ("let me know if ...") is not.
  std::string last = trimmed;
  if (auto cut = last.rfind("\n\n"); cut != std::string::npos)
    last = std::string(text::trim_ascii_space(std::string_view(last).substr(cut + 2)));
  std::transform(last.begin(), last.end(), last.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::string_view kPhrases[] = {
      "i'll ",      "i will ",    "let me ",  "i need to ",  "i should ",   "next, i",    "first, i",    "now i",
      "i'll start", "i'll begin", "i'll now", "let's start", "let's begin", "to do this", "i'm going to"};
  for (auto phrase : kPhrases) {
    if (!contains_phrase(last, phrase)) continue;
    if (phrase == "let me " && contains_phrase(last, "let me know")) {
      // "let me know" closes an answer; only another "let me ..." counts.
      bool other = false;
      for (size_t at = last.find("let me "); at != std::string::npos; at = last.find("let me ", at + 1))
        if (last.compare(at, 11, "let me know") != 0) other = true;
      // Goes on to the later phrases, so "let me know, but i need to test" still counts as
      // unfinished through "i need to ".
      if (!other) continue;
    }
    return true;
  }
  return false;
}

asio::awaitable<void> AgentLoop::send(Run& run, AgentEvent event) {
  if (!run.event_tx) co_return;
  // Readers stop at the run's last event: what the relays still carry goes first.
  const bool last =
      std::holds_alternative<AgentEndEvent>(event.payload) || std::holds_alternative<ErrorEvent>(event.payload);
  if (last) {
    // The relays wait on their broadcasts, so the cancel has to come before the join. Clearing the
    // list afterwards keeps a later send from joining them twice.
    run.relay_stop.cancel();
    for (auto& relay : run.relays) co_await relay.join();
    run.relays.clear();
  }
  co_await run.event_tx->send_unless_closed(std::move(event));
}

// Does not look for a last event, so an end or error event must go through send; in a batch it
// would overtake what the relays still hold.
asio::awaitable<void> AgentLoop::send_all(Run& run, std::vector<AgentEvent> events) {
  if (run.event_tx && !events.empty()) co_await run.event_tx->send_many_unless_closed(std::move(events));
}

asio::awaitable<AgentResult> AgentLoop::execute_loop(std::vector<Message> history, std::string prompt,
                                                     std::optional<std::string> session_id,
                                                     std::optional<EventSender> event_tx,
                                                     runtime::CancellationToken cancel) {
  std::string user_message = prompt;
  co_return co_await execute_loop_inner(std::move(history), std::move(user_message), std::move(prompt),
                                        std::move(session_id), std::move(event_tx), std::move(cancel));
}

asio::awaitable<AgentResult> AgentLoop::execute_loop_inner(std::vector<Message> history, std::string user_message,
                                                           std::string prompt, std::optional<std::string> session_id,
                                                           std::optional<EventSender> event_tx,
                                                           runtime::CancellationToken cancel) {
  Run run;
  run.messages = std::move(history);
  run.session_id = std::move(session_id);
  run.event_tx = std::move(event_tx);
  run.cancel = cancel;
  run.prompt = std::move(prompt);
  // A copy, so that the session id of this run does not get into the guards the loop object keeps.
  // The run and the authorizer for inner calls then share one read-only object.
  ToolCallGuards guards = guards_;
  guards.session_id = run.session_text();
  run.tool_guards = std::make_shared<const ToolCallGuards>(std::move(guards));
  run.inner_call_authorizer =
      make_inner_call_authorizer(run.tool_guards, tool_context_.workspace, tool_context_.given_workspace, executor_);

  // Sent before the relays start, so it comes ahead of anything they carry. It is a named local
  // for the g++ 12 reason given in event.hpp.
  AgentEvent start{AgentStartEvent{run.prompt}};
  co_await send(run, std::move(start));

  // Events of the session's queue are relayed to the run's channel while the run
  // lasts; the relays stop before the run's last event (see `send`) or when the run
  // ends otherwise, so the channel can close.
  struct StopRelay {
    runtime::CancellationToken token;
    // Runs on exceptions too. A destructor cannot await, so here the relays are told to stop but
    // are not joined.
    ~StopRelay() { token.cancel(); }
  } stop_relay{run.relay_stop};
  if (queue_ && run.event_tx) {
    auto relay = relay_queue_events(queue_->subscribe_events(), *run.event_tx, run.relay_stop);
    run.relays.push_back(runtime::spawn_joinable(std::move(relay)));
  }
  // The tools' event sender: what a tool sends on it joins the run's stream.
  if (run.event_tx) {
    auto [tool_tx, tool_rx] = runtime::broadcast<AgentEvent>(kToolEventCapacity);
    run.tool_events = std::make_shared<AgentEventSender>(std::move(tool_tx));
    auto relay = relay_tool_events(std::move(tool_rx), *run.event_tx, run.relay_stop);
    run.relays.push_back(runtime::spawn_joinable(std::move(relay)));
  }

  co_await prepare_prompt(run);
  if (!user_message.empty()) run.messages.push_back(Message::user(std::move(user_message)));

  while (true) {
    run.fail_if_cancelled();
    ++run.turn;
    // Turns count from 1: with a limit of 50, turns 1 to 50 call the model and turn 51 fails. A
    // limit of 0 fails before the first call.
    if (run.turn > config_.max_tool_rounds) {
      std::string message = fmt::format("Max tool rounds ({}) exceeded", config_.max_tool_rounds);
      AgentEvent error{ErrorEvent{message}};
      co_await send(run, std::move(error));
      run.fail(message);
    }
    AgentEvent turn_start{TurnStartEvent{run.turn}};
    co_await send(run, std::move(turn_start));
    log::info("Agent turn started turn={} max_turns={}", run.turn, config_.max_tool_rounds);

    LlmResponse response = co_await call_model(run);
    run.last_meta = response.meta;
    // Calls and text are taken out before the message is moved into the history below. Text that
    // comes beside tool calls is not treated as an answer.
    std::vector<ToolCall> calls = response.tool_calls();
    std::string text = calls.empty() ? response.text() : std::string();
    run.messages.push_back(std::move(response.message));
    AgentEvent turn_end{TurnEndEvent{run.turn, response.usage}};
    co_await send(run, std::move(turn_end));
    // The assistant message is already in the history but the results of its calls are not, so
    // compaction can meet calls still waiting for a result.
    co_await maybe_compact(run, response);

    if (!calls.empty()) {
      co_await handle_tool_calls(run, std::move(calls));
      continue;
    }

    // A continuation needs one more turn, so none is asked for at the turn limit: with a limit of
    // 50, an unfinished answer in turn 50 is returned and not turned into an error.
    if (config_.continuation_enabled && run.continuations < config_.max_continuation_turns &&
        run.turn < config_.max_tool_rounds && looks_incomplete(text)) {
      ++run.continuations;
      log::info(
          "Injecting continuation message \xE2\x80\x94 response looks incomplete turn={} continuation={} "
          "max_continuation={}",
          run.turn, run.continuations, config_.max_continuation_turns);
      run.messages.push_back(Message::user(std::string(kContinuationMessage)));
      continue;
    }

    // The sanitized text goes to the end event, the context providers and the result; the message
    // already stored in the history does not pass through here.
    std::string final_text = config_.security_provider ? config_.security_provider->sanitize_output(text) : text;
    log::info(
        "Agent execution completed tool_calls_count={} total_prompt_tokens={} total_completion_tokens={} "
        "total_tokens={} turns={}",
        run.tool_calls_count, run.usage.prompt_tokens, run.usage.completion_tokens, run.usage.total_tokens, run.turn);
    AgentEvent end{AgentEndEvent{final_text, run.usage, run.last_meta}};
    co_await send(run, std::move(end));
    // Comes after the end event, so stream readers do not wait for the providers, and before
    // run.messages is moved into the result.
    if (run.session_id && !config_.context_providers.empty()) co_await notify_turn_complete(run, final_text);

    AgentResult result;
    result.text = std::move(final_text);
    result.messages = std::move(run.messages);
    result.usage = run.usage;
    result.tool_calls_count = run.tool_calls_count;
    co_return result;
  }
}

}  // namespace uruz
