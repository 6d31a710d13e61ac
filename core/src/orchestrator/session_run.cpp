// The session run of a sub-agent: a session of the parent agent made from the
// sub-agent's configuration, the prompt streamed on it, and its events turned into
// orchestrator events, activities and the result text.
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orchestrator/wrapper.hpp"
#include "permissions/policy.hpp"
#include "session/agent.hpp"
#include "session/agent_session.hpp"
#include "subagent/agent_definition.hpp"

namespace uruz {

namespace {

using Event = OrchestratorEvent;

CodeError run_error(std::string text) { return CodeError::internal(Error(std::move(text))); }

}  // namespace

// What one pass over the session's stream gathers. It lives in stream_session and is changed by
// handle_session_event.
struct SubAgentWrapper::SessionRun {
  std::string output;
  // Counts tool calls that have ended, not those started.
  uint64_t tool_calls = 0;
  uint64_t turn = 0;
  // In the order they started; argument fragments belong to the last.
  std::vector<PendingToolCall> pending;
};

// Reads the agent definitions of the directories, in the order given, as a blocking job so that
// the calling task's thread is not held up by file access. The job owns the list of directories,
// and with an empty list the registry gets nothing from here.
asio::awaitable<std::shared_ptr<AgentRegistry>> load_agent_registry(std::vector<std::string> dirs) {
  auto load = [dirs = std::move(dirs)] {
    auto registry = std::make_shared<AgentRegistry>();
    for (const auto& dir : dirs)
      for (auto& definition : load_agents_from_dir(dir)) registry->register_agent(std::move(definition));
    return registry;
  };
  co_return co_await runtime::spawn_blocking(std::move(load));
}

// Turns the sub-agent's configuration into session options, opens the session and enters it in the
// shared table.
asio::awaitable<std::shared_ptr<AgentSession>> SubAgentWrapper::open_session(std::shared_ptr<Agent> agent) {
  const SubAgentConfig& config = parts_.config;
  auto load = load_agent_registry(config.agent_dirs);
  std::shared_ptr<AgentRegistry> registry = co_await std::move(load);

  SessionOptions options;
  for (const auto& dir : config.agent_dirs) options = std::move(options).with_agent_dir(dir);
  options.skill_dirs.insert(options.skill_dirs.end(), config.skill_dirs.begin(), config.skill_dirs.end());
  // An agent type the directories do not define is no error: the session is then opened without a
  // definition, further down.
  auto definition = registry->get(config.agent_type);
  // Without `permissive` no checker is set here, and `permissive_deny` has no effect.
  if (config.permissive) {
    PermissionPolicy policy = PermissionPolicy::permissive();
    for (const auto& rule : config.permissive_deny) policy = std::move(policy).with_deny(rule);
    // The definition's own deny rules are added to the new policy too, so a permissive run does
    // not drop them.
    if (definition)
      for (const auto& rule : definition->permissions.deny) policy = std::move(policy).with_deny(rule.rule);
    options = std::move(options).with_permission_checker(std::make_shared<PermissionPolicy>(std::move(policy)));
  }
  // When unset, the default of SessionOptions stands.
  if (config.max_steps) options.max_tool_rounds = static_cast<size_t>(*config.max_steps);
  if (config.lane_config) options = std::move(options).with_queue_config(*config.lane_config);

  std::shared_ptr<AgentSession> session;
  if (definition) {
    auto open = agent->session_for_agent(config.workspace, std::move(*definition), std::move(options));
    session = co_await std::move(open);
  } else {
    auto open = agent->session(config.workspace, std::move(options));
    session = co_await std::move(open);
  }
  // Entered before the prompt starts, so that external tasks can be looked up and answered by
  // sub-agent id while the run is going.
  write_or_recover(*parts_.sessions)->insert_or_assign(parts_.id, session);
  co_return session;
}

// Opens the session, runs the prompt and clears up by outcome: success removes the table entry,
// failure cancels the session and keeps the entry. If opening itself throws, the error leaves at
// once, as there is no session to cancel.
asio::awaitable<std::string> SubAgentWrapper::execute_with_agent(std::shared_ptr<Agent> agent) {
  auto open = open_session(std::move(agent));
  std::shared_ptr<AgentSession> session = co_await std::move(open);
  std::exception_ptr failure;
  std::string output;
  try {
    auto run = stream_session(session);
    output = co_await std::move(run);
  } catch (...) {
    // C++ does not allow co_await inside a catch handler, so the exception is kept here and
    // rethrown after the cancel below.
    failure = std::current_exception();
  }
  if (failure) {
    // A sub-agent that ends by a cancel or an error stops its session's prompt too,
    // so no tool of it runs on unseen. Its session stays in the table.
    co_await session->cancel();
    std::rethrow_exception(failure);
  }
  write_or_recover(*parts_.sessions)->erase(parts_.id);
  co_return output;
}

// Streams the prompt and handles its events one at a time until an end event, a closed stream or
// an exception. Control is looked at before each read, so signals act between events, not in the
// middle of one.
asio::awaitable<std::string> SubAgentWrapper::stream_session(std::shared_ptr<AgentSession> session) {
  auto start = session->stream(parts_.config.prompt);
  PromptStream stream = co_await std::move(start);
  SessionRun run;
  for (;;) {
    drain_control();
    // No event is read from the stream while this call waits.
    co_await hold_while_paused(std::chrono::milliseconds(50));
    auto event = next_session_event(stream.events);
    auto next = co_await std::move(event);
    // The outer optional is empty when the stream has closed; the inner one is empty when a signal
    // ended the wait. The second case loops so that drain_control gets to the signal.
    if (!next) break;
    if (!next->has_value()) continue;  // a signal came first
    if (!handle_session_event(std::move(**next), run)) break;
  }
  // The prompt's task goes on to its end on its own; nothing waits for it.
  co_return std::move(run.output);
}

// Waits for an event or a control signal, whichever comes first. The result has three forms: an
// event, an empty inner optional for a signal, and an empty outer optional for a closed stream.
asio::awaitable<std::optional<std::optional<AgentEvent>>> SubAgentWrapper::next_session_event(
    runtime::Receiver<AgentEvent>& events) {
  using Next = std::optional<std::optional<AgentEvent>>;
  // The parked callback cancels its copy of this token, which is what breaks off the wait for an
  // event below.
  runtime::CancellationToken signalled;
  auto ticket = parts_.control.park([signalled] { signalled.cancel(); });
  if (!ticket) {
    // A signal is waiting already, or nobody can send one any more.
    if (parts_.control.buffered() > 0) co_return Next(std::optional<AgentEvent>());
    // With nothing buffered and no sender left, no signal can interrupt, so a plain wait is
    // enough.
    auto event = co_await events.recv();
    co_return event ? Next(std::move(event)) : Next();
  }
  auto taken = co_await events.recv_many(1, signalled);
  // Withdrawn whichever way the wait ended, so that no callback from this round stays registered
  // when the next one parks.
  parts_.control.unpark(*ticket);
  // No list means the token was cancelled; an empty list means the channel closed.
  if (!taken) co_return Next(std::optional<AgentEvent>());
  if (taken->empty()) co_return Next();
  co_return Next(std::move(taken->front()));
}

// Translates one session event into orchestrator events, the activity and the result text. Returns
// false at the end event, which stops the loop in stream_session, and throws on an error event.
bool SubAgentWrapper::handle_session_event(AgentEvent event, SessionRun& run) {
  const std::string& id = parts_.id;
  // Used before other kinds of event go out, so that the tool starts held back in `pending` are
  // reported ahead of them.
  auto flush_all = [&] {
    for (auto& call : run.pending) flush_tool_start(call);
  };
  auto internal = [&](AgentEvent e) { emit(Event{Event::SubAgentInternalEvent{id, std::move(e)}}); };
  auto& payload = event.payload;

  if (const auto* turn = std::get_if<TurnStartEvent>(&payload)) {
    run.turn = turn->turn;
    set_activity(SubAgentActivity::requesting_llm(0));
    internal(std::move(event));
  } else if (const auto* text = std::get_if<TextDeltaEvent>(&payload)) {
    flush_all();
    // Collects the text as a fallback: the end event replaces it, but if the stream closes without
    // one, this is the result.
    run.output += text->text;
    internal(std::move(event));
  } else if (auto* start = std::get_if<ToolStartEvent>(&payload)) {
    // Held back, not reported yet, because the arguments arrive afterwards in fragments: `{"a":`
    // and then `1}` add up to `{"a":1}` before flush_tool_start is called.
    run.pending.push_back(PendingToolCall{start->id, start->name, "", runtime::Clock::now(), false});
  } else if (const auto* delta = std::get_if<ToolInputDeltaEvent>(&payload)) {
    // A fragment is credited to the call started last; with no call pending it is passed on but
    // not collected.
    if (!run.pending.empty()) run.pending.back().argument_text += delta->delta;
    internal(std::move(event));
  } else if (auto* end = std::get_if<ToolEndEvent>(&payload)) {
    ++run.tool_calls;
    // Stands in when no pending call has this id; the duration is then counted from now.
    auto started = runtime::Clock::now();
    for (auto it = run.pending.begin(); it != run.pending.end(); ++it) {
      if (it->tool_id != end->id) continue;
      // Flushing before the completion is emitted puts the start ahead of it, even when no other
      // event came between the two.
      started = flush_tool_start(*it);
      run.pending.erase(it);
      break;
    }
    set_activity(SubAgentActivity::idle());
    emit(Event{Event::ToolExecutionCompleted{id, end->id, end->name, std::move(end->output), end->exit_code,
                                             tool_duration_ms(started)}});
    // The step is the number of ended tool calls, and a total of 0 means no limit was configured.
    // The third end under a limit of 10 reports step 3 of 10.
    emit(Event{Event::SubAgentProgress{id, run.tool_calls, parts_.config.max_steps.value_or(0),
                                       fmt::format("Completed tool call {}", run.tool_calls)}});
  } else if (auto* done = std::get_if<AgentEndEvent>(&payload)) {
    // Calls still pending here never got an end event; their starts are flushed all the same.
    flush_all();
    run.output = std::move(done->text);
    return false;
  } else if (const auto* error = std::get_if<ErrorEvent>(&payload)) {
    // Passes through stream_session to execute_with_agent, which cancels the session before
    // rethrowing.
    throw run_error(fmt::format("Agent error: {}", error->message));
  } else if (auto* pending = std::get_if<ExternalTaskPendingEvent>(&payload)) {
    flush_all();
    emit(Event{Event::ExternalTaskPending{id, std::move(pending->task_id), pending->lane,
                                          std::move(pending->command_type), std::move(pending->payload),
                                          pending->timeout_ms}});
  } else if (auto* completed = std::get_if<ExternalTaskCompletedEvent>(&payload)) {
    flush_all();
    emit(Event{Event::ExternalTaskCompleted{id, std::move(completed->task_id), completed->success}});
  } else {
    flush_all();
    internal(std::move(event));
  }
  return true;
}

}  // namespace uruz
