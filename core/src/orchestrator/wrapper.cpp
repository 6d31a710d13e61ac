/*
 * Runs one sub-agent task from its first state change to its closing event. execute picks the
 * agent run or the scripted one, catches what it throws and reports either result as an outcome.
 * State changes pass through update_state, which also emits them, so the shared state cell, the
 * event channel and the history tell the same story. Control signals take effect where a run
 * drains them, and a cancel travels as a thrown CodeError up to execute.
 */
#include "orchestrator/wrapper.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "text/unicode_space.hpp"

namespace uruz {

namespace {

using Event = OrchestratorEvent;

CodeError cancelled_error() { return CodeError::internal(Error("Cancelled by orchestrator")); }

// Whole milliseconds since `start`, truncated.
uint64_t elapsed_ms(runtime::Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::Clock::now() - start).count();
  // A negative difference would wrap to a huge unsigned value, so it becomes 0.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

// The wrapper is taken by value so that the coroutine frame owns its parts across suspensions.
asio::awaitable<SubAgentOutcome> SubAgentWrapper::execute(SubAgentWrapper wrapper) {
  wrapper.update_state(SubAgentState::running());
  const auto start = runtime::Clock::now();
  std::optional<std::string> text;
  std::optional<std::string> failure;
  std::optional<CodeError> error;
  try {
    // Leaves parts_.agent null; the run owns that reference from here on.
    auto agent = std::exchange(wrapper.parts_.agent, nullptr);
    if (agent) {
      auto run = wrapper.execute_with_agent(std::move(agent));
      text = co_await std::move(run);
    } else {
      auto run = wrapper.execute_placeholder();
      text = co_await std::move(run);
    }
  } catch (const CodeError& e) {
    error = e;
  } catch (const std::exception& e) {
    // Whatever else a run lets out ends it as an error, so waiters always see an end.
    error = CodeError::internal(Error(e.what()));
  }
  // From here on signals fail to send, also for a caller that saw the end.
  wrapper.parts_.control.close();
  const uint64_t duration = elapsed_ms(start);
  const std::string id = wrapper.parts_.id;
  if (text) {
    wrapper.update_state(SubAgentState::completed(true, *text));
    wrapper.emit(Event{Event::SubAgentCompleted{id, true, *text, duration, std::nullopt}});
    co_return SubAgentOutcome(std::move(*text));
  }
  // Without text one of the handlers has set error, since both branches above either assign text
  // or throw.
  std::string message = error->what();
  // A cancel has already stored Cancelled before throwing; writing Error over it would lose that.
  // The closing event still reports success as false, with the cancel's message.
  if (!wrapper.parts_.state->get().is<SubAgentState::Cancelled>()) wrapper.update_state(SubAgentState::error(message));
  wrapper.emit(Event{Event::SubAgentCompleted{id, false, message, duration, std::nullopt}});
  co_return SubAgentOutcome(std::move(*error));
}

void SubAgentWrapper::update_state(SubAgentState state) {
  // replace hands back the previous state, so the event gets its old value without a separate
  // read. The new state is copied into the cell because the event needs it too.
  SubAgentState old = parts_.state->replace(state);
  emit(Event{Event::SubAgentStateChanged{parts_.id, std::move(old), std::move(state)}});
}

void SubAgentWrapper::emit(OrchestratorEvent event) {
  // The channel gets a copy first; the history then takes the event itself, so the move has to
  // come last.
  parts_.orchestrator_events.send(event);
  parts_.events->record(std::move(event));
}

// Reports a signal in a fixed order: received, then the change it causes, then applied. A cancel
// thus emits ControlSignalReceived, SubAgentStateChanged and ControlSignalApplied with success
// false. The error is kept until the end because throwing at once would skip that last event.
void SubAgentWrapper::handle_control_signal(ControlSignal signal) {
  emit(Event{Event::ControlSignalReceived{parts_.id, signal}});
  std::optional<CodeError> error;
  if (signal.is<ControlSignal::Pause>()) {
    update_state(SubAgentState::paused());
  } else if (signal.is<ControlSignal::Resume>()) {
    update_state(SubAgentState::running());
  } else if (signal.is<ControlSignal::Cancel>()) {
    update_state(SubAgentState::cancelled());
    error = cancelled_error();
  } else if (const auto* adjust = std::get_if<ControlSignal::AdjustParams>(&signal.value)) {
    // A signal without max_steps leaves the configured value as it was.
    if (adjust->max_steps) parts_.config.max_steps = adjust->max_steps;
  } else if (const auto* inject = std::get_if<ControlSignal::InjectPrompt>(&signal.value)) {
    parts_.config.prompt += "\n" + inject->prompt;
  }
  std::optional<std::string> error_text;
  if (error) error_text = error->what();
  emit(Event{Event::ControlSignalApplied{parts_.id, std::move(signal), !error, std::move(error_text)}});
  if (error) throw *error;
}

void SubAgentWrapper::drain_control() {
  while (auto signal = parts_.control.try_recv()) handle_control_signal(std::move(*signal));
}

asio::awaitable<void> SubAgentWrapper::hold_while_paused(runtime::Clock::duration poll) {
  // The state is read afresh on each pass, and draining after the sleep is what lets a resume or
  // cancel end the wait. A resume is therefore noticed up to one poll interval late.
  for (;;) {
    SubAgentState state = parts_.state->get();
    if (state.is<SubAgentState::Cancelled>()) throw cancelled_error();
    if (!state.is<SubAgentState::Paused>()) co_return;
    set_activity(SubAgentActivity::waiting_for_control("Paused by orchestrator"));
    co_await runtime::sleep(poll);
    drain_control();
  }
}

asio::awaitable<std::string> SubAgentWrapper::execute_placeholder() {
  constexpr auto kPause = std::chrono::milliseconds(100);
  const Json args{{"path", "/tmp/file.txt"}};
  // Signals are taken at the start of a step or while paused, so one that arrives mid-step waits.
  // Each step sleeps twice for 100 ms, which makes about one second for five steps without a
  // pause.
  for (uint64_t step = 1; step <= 5; ++step) {
    drain_control();
    co_await hold_while_paused(kPause);
    set_activity(SubAgentActivity::calling_tool("read", args));
    emit(Event{Event::ToolExecutionStarted{parts_.id, fmt::format("tool-{}", step), "read", args}});
    co_await runtime::sleep(kPause);
    set_activity(SubAgentActivity::requesting_llm(3));
    co_await runtime::sleep(kPause);
    set_activity(SubAgentActivity::idle());
    emit(Event{Event::SubAgentProgress{parts_.id, step, 5, fmt::format("Step {}/5 completed", step)}});
  }
  co_return fmt::format("Placeholder result for SubAgent {} ({})", parts_.id, parts_.config.agent_type);
}

runtime::Clock::time_point SubAgentWrapper::flush_tool_start(PendingToolCall& call) {
  // A repeated call emits nothing and still returns the start instant, so callers may flush
  // without checking first.
  if (call.start_reported) return call.started;
  Json args = parse_tool_args(call.argument_text);
  emit(Event{Event::ToolExecutionStarted{parts_.id, call.tool_id, call.tool_name, args}});
  set_activity(SubAgentActivity::calling_tool(call.tool_name, std::move(args)));
  call.start_reported = true;
  return call.started;
}

Json parse_tool_args(std::string_view text) {
  std::string_view trimmed = text::trim_space(text);
  if (trimmed.empty()) return nullptr;
  // With exceptions turned off, malformed text gives a discarded value instead of a throw: {"a":1}
  // becomes an object, while the cut-off {"a": is kept as a string.
  Json value = Json::parse(trimmed, nullptr, false);
  if (value.is_discarded()) return std::string(trimmed);
  return value;
}

uint64_t tool_duration_ms(runtime::Clock::time_point start) {
  uint64_t ms = elapsed_ms(start);
  // A call that took 0.4 ms truncates to 0 and is reported as 1.
  return ms < 1 ? 1 : ms;
}

}  // namespace uruz
