// The model call of one turn: the tools to offer, the generate hooks, streaming
// with a fall-back to a plain completion, the retry rule and usage accounting.
#include <chrono>

#include "agent/loop.hpp"
#include "agent/run_state.hpp"
#include "hooks/engine.hpp"
#include "hooks/events.hpp"
#include "llm/client.hpp"
#include "log.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/time.hpp"
#include "security/stream_mask.hpp"
#include "telemetry/span.hpp"

namespace uruz {

namespace {

using Clock = std::chrono::steady_clock;

// The first text block of the last user message, or empty.
std::string tool_query(const std::vector<Message>& messages) {
  // Walks from the newest message back and decides at the first one with the user role, so the
  // query follows the latest request even when assistant or tool messages come after it.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user") continue;
    for (const auto& block : it->content)
      if (const auto* text = block.as<ContentBlock::Text>()) return text->text;
    // A last user message without a text block gives an empty query; older user messages are not
    // tried.
    return {};
  }
  return {};
}

// The steady clock never runs backwards, so the difference cannot be negative and the cast to
// unsigned keeps its value.
uint64_t millis_since(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The run's messages lent to one model call, which reads them while it builds its
// request; they are back in the run when this goes out of scope, on every way out,
// so a request never copies the history.
class LentMessages {
 public:
  // Moves the vector out of the run, so until the destructor puts it back nobody may read `owner`.
  // The owner must outlive this object, which keeps a reference to it.
  explicit LentMessages(std::vector<Message>& owner) : owner_(owner), shared_(std::move(owner)) {}
  ~LentMessages() { owner_ = std::move(shared_).take(); }
  // A copy would write the messages back a second time, so copying is ruled out.
  LentMessages(const LentMessages&) = delete;
  LentMessages& operator=(const LentMessages&) = delete;
  const SharedMessages& shared() const { return shared_; }

 private:
  std::vector<Message>& owner_;
  SharedMessages shared_;
};

}  // namespace

// A plain completion that gives way to the run's cancellation.
asio::awaitable<LlmResponse> AgentLoop::complete_unless_cancelled(Run& run, ToolList offered) {
  std::optional<LlmResponse> answer;
  {
    // The inner block makes the loan span the whole await and end before the cancellation check,
    // so `run.fail` finds the conversation back in the run.
    LentMessages lent(run.messages);
    auto call = llm_->complete(lent.shared(), run.system_prompt, std::move(offered));
    answer = co_await runtime::until_cancelled(std::move(call), run.cancel);
  }
  if (!answer) run.fail("Operation cancelled by user");
  co_return std::move(*answer);
}

// Makes the model call of one turn and returns its response, or fails the run. Each attempt picks
// its tools, then streams or completes; an error inside it is caught and kept as text in
// `failure`, while a RunError passes straight through because the run has already failed. After
// the attempt the code either accounts for the response and returns it, pauses and tries again, or
// reports the failure and ends the run.
asio::awaitable<LlmResponse> AgentLoop::call_model(Run& run) {
  const bool streaming = run.event_tx.has_value();
  // Thresholds of 0 and 1 both mean a single attempt.
  const uint32_t max_attempts = config_.circuit_breaker_threshold <= 1 ? 1 : config_.circuit_breaker_threshold;

  log::info("LLM completion started qox.llm.streaming={}", streaming);
  if (config_.hook_executor) {
    GenerateStartEvent payload;
    payload.session_id = run.session_text();
    payload.prompt = run.prompt;
    payload.system_prompt = run.system_prompt;
    for (const auto& tool : config_.tools) payload.available_tools.push_back(tool.name);
    HookEvent event{std::move(payload)};
    // Fired once per turn, before the first attempt and not again for retries. The verdict is not
    // used; only a cancellation during the wait has an effect, and it ends the run before a
    // request is made.
    co_await fire_until_cancelled(run, std::move(event));
  }
  // Taken before the retry loop, so the reported duration includes failed attempts and the pauses
  // between them.
  const auto started = Clock::now();

  uint32_t attempt = 0;
  while (true) {
    ++attempt;
    // A fresh copy for each attempt, since the fall-back and the plain completion move the list
    // away.
    ToolList offered = config_.tools;
    if (config_.tool_index) {
      // The limit equals the number of index entries, so the count never cuts off a match. The
      // query reads `run.messages` and therefore has to run before the messages are lent out.
      auto matches = config_.tool_index->search(tool_query(run.messages), config_.tool_index->entries.size());
      std::vector<ToolDefinition> matching;
      for (const auto& tool : config_.tools)
        for (const auto& match : matches)
          if (match.name == tool.name) {
            // The outer loop goes over the configured tools, so the offer keeps their order and
            // not the ranking of the matches; the break keeps a tool matched twice from being
            // offered twice.
            matching.push_back(tool);
            break;
          }
      offered = std::move(matching);
    }

    std::optional<LlmResponse> response;
    std::string failure;
    // The answer's text goes out masked, as its end will be.
    std::optional<StreamMask> text_mask;
    // Built anew for each attempt, so text held back by a failed attempt cannot run into the next
    // answer.
    if (streaming && config_.security_provider) text_mask.emplace(config_.security_provider);
    try {
      if (streaming) {
        std::optional<runtime::Receiver<StreamEvent>> stream;
        // The setup error is only noted in the handler, because C++ forbids `co_await` inside a
        // catch block and the fall-back has to await.
        std::optional<std::string> setup_failure;
        try {
          std::optional<runtime::Receiver<StreamEvent>> setup;
          {
            LentMessages lent(run.messages);
            // `offered` is passed without a move because the fall-back still needs it if this
            // setup fails.
            auto call = llm_->complete_streaming(lent.shared(), run.system_prompt, offered);
            setup = co_await runtime::until_cancelled(std::move(call), run.cancel);
          }
          if (!setup) run.fail("Operation cancelled by user");
          stream.emplace(std::move(*setup));
        } catch (const RunError&) {
          // Must stand before the general handler: a cancelled run would otherwise count as a
          // failed setup and start the fall-back.
          throw;
        } catch (const std::exception& setup_error) {
          setup_failure = setup_error.what();
        }
        if (setup_failure) {
          log::warn("LLM streaming setup failed; falling back to non-streaming completion error={}", *setup_failure);
          std::optional<Error> fallback_failure;
          try {
            // With the response set and `stream` empty, the reading loop below is skipped, so a
            // fall-back answer produces no delta events here.
            response.emplace(co_await complete_unless_cancelled(run, std::move(offered)));
          } catch (const RunError&) {
            throw;
          } catch (const std::exception& fallback_error) {
            fallback_failure = Error::from(fallback_error);
          }
          if (fallback_failure)
            throw fallback_failure->context(
                fmt::format("LLM streaming call failed ({}); non-streaming fallback also failed", *setup_failure));
        }
        // Everything the reader has buffered is taken and passed on in one go.
        while (stream && !response) {
          // No value means the run was cancelled; an empty batch means the stream has closed.
          auto next = co_await stream->recv_many(kStreamEventCapacity, run.cancel);
          if (!next) {
            log::info("\xF0\x9F\x9B\x91 LLM streaming cancelled by CancellationToken");
            run.fail("Operation cancelled by user");
          }
          // Closing without a Done item counts as a failed attempt and goes through the retry
          // rule, even if text has already been sent.
          if (next->empty()) throw Error("Stream ended without final response");
          std::vector<AgentEvent> events;
          events.reserve(next->size());
          for (auto& item : *next) {
            if (auto* delta = item.as<StreamEvent::TextDelta>()) {
              std::string text = text_mask ? text_mask->push(delta->text) : std::move(delta->text);
              // The mask may hold back a whole piece and return nothing, which is not worth an
              // event. Without a mask each delta is passed on, empty ones included.
              if (!text.empty() || !text_mask) events.push_back(AgentEvent{TextDeltaEvent{std::move(text)}});
              continue;
            }
            // The text held back goes out before what follows it.
            if (text_mask)
              if (std::string rest = text_mask->finish(); !rest.empty())
                events.push_back(AgentEvent{TextDeltaEvent{std::move(rest)}});
            if (auto* start = item.as<StreamEvent::ToolUseStart>()) {
              events.push_back(AgentEvent{ToolStartEvent{std::move(start->id), std::move(start->name)}});
            } else if (auto* input = item.as<StreamEvent::ToolUseInputDelta>()) {
              events.push_back(AgentEvent{ToolInputDeltaEvent{std::move(input->text)}});
            } else if (auto* done = item.as<StreamEvent::Done>()) {
              // Done ends the answer: later items of the batch are dropped, but the events
              // gathered before it are still sent below before the loop stops.
              response.emplace(std::move(done->response));
              break;
            }
          }
          co_await send_all(run, std::move(events));
        }
      } else {
        try {
          response.emplace(co_await complete_unless_cancelled(run, std::move(offered)));
        } catch (const RunError&) {
          throw;
        } catch (const std::exception& e) {
          throw Error::from(e).context("LLM call failed");
        }
      }
    } catch (const RunError&) {
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // A stream that failed still shows what it had said.
    if (!response && text_mask)
      if (std::string rest = text_mask->finish(); !rest.empty()) {
        AgentEvent delta{TextDeltaEvent{std::move(rest)}};
        co_await send(run, std::move(delta));
      }

    if (response) {
      // Adds to the totals of the whole run. Only the attempt that produced a response is counted.
      run.usage.prompt_tokens += response->usage.prompt_tokens;
      run.usage.completion_tokens += response->usage.completion_tokens;
      run.usage.total_tokens += response->usage.total_tokens;
      const uint64_t duration_ms = millis_since(started);
      log::info(
          "LLM completion finished turn={} streaming={} prompt_tokens={} completion_tokens={} total_tokens={} "
          "stop_reason={} duration_ms={}",
          run.turn, streaming, response->usage.prompt_tokens, response->usage.completion_tokens,
          response->usage.total_tokens, response->stop_reason.value_or("unknown"), duration_ms);
      if (config_.hook_executor) {
        GenerateEndEvent payload;
        payload.session_id = run.session_text();
        payload.prompt = run.prompt;
        payload.response_text = response->text();
        for (const auto& call : response->tool_calls()) payload.tool_calls.push_back({call.name, call.args});
        payload.usage.prompt_tokens = static_cast<uint32_t>(response->usage.prompt_tokens);
        payload.usage.completion_tokens = static_cast<uint32_t>(response->usage.completion_tokens);
        payload.usage.total_tokens = static_cast<uint32_t>(response->usage.total_tokens);
        payload.duration_ms = duration_ms;
        HookEvent event{std::move(payload)};
        // Awaited directly, unlike the start hook, so a cancellation does not cut this wait short;
        // the result is ignored.
        co_await config_.hook_executor->fire(std::move(event));
      }
      telemetry::record_llm_usage(response->usage.prompt_tokens, response->usage.completion_tokens,
                                  response->usage.total_tokens, response->stop_reason);
      log::info("Turn token usage turn={} qox.llm.total_tokens={}", run.turn, response->usage.total_tokens);
      co_return std::move(*response);
    }

    // A cancelled run fails with the error at hand, without a retry, an error event or the error
    // hook.
    if (run.cancel.is_cancelled()) run.fail(failure);
    // Streaming gets at most one retry whatever the threshold. With a threshold of 5, a streaming
    // call gives up after attempt 2, while a plain one goes on to attempt 5, pausing 100, 200, 300
    // and 400 ms in between.
    const bool give_up = attempt >= max_attempts || (attempt != 1 && streaming);
    if (!give_up) {
      log::warn("LLM call failed, will retry turn={} attempt={} threshold={} error={}", run.turn, attempt, max_attempts,
                failure);
      // The pause gives way to cancellation: a cancelled run does not wait it out.
      auto paused =
          co_await runtime::until_cancelled(runtime::sleep(std::chrono::milliseconds(100 * attempt)), run.cancel);
      if (!paused) run.fail("Operation cancelled by user");
      continue;
    }
    // The circuit breaker wording appears only after a retry; a threshold of 1 yields the plain
    // message.
    std::string message =
        attempt < 2 ? fmt::format("LLM call failed: {}", failure)
                    : fmt::format("LLM circuit breaker triggered: failed after {} attempt(s): {}", attempt, failure);
    log::error("{} turn={} attempt={}", message, run.turn, attempt);
    // The hook is detached, but the event is awaited, so it is handed over before `fail` throws
    // and ends the call.
    fire_on_error(run.session_text(), ErrorType::LlmFailure, message, Json{{"attempt", attempt}, {"turn", run.turn}});
    AgentEvent error{ErrorEvent{message}};
    co_await send(run, std::move(error));
    run.fail(message);
  }
}

}  // namespace uruz
