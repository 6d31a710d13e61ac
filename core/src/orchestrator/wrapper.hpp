// The task of one sub-agent: `SubAgentWrapper` owns what the task works with and
// runs it. With a parent agent it runs the prompt in a session of that agent and
// turns the session's events into orchestrator events; without one it runs a
// placeholder of five scripted steps. Either way it applies control signals
// between steps, keeps the sub-agent's state and activity, and ends with one
// "sub_agent_completed". The wrapper is moved into its task whole; one task uses it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orchestrator/handle.hpp"
#include "runtime/time.hpp"
#include "sync/rw_lock.hpp"

namespace uruz {

class Agent;
class AgentRegistry;
class AgentSession;

// The sessions of the sub-agents whose session runs are under way (or ended by a
// cancel or an error), by sub-agent id.
using SubAgentSessionTable = RwLock<std::map<std::string, std::shared_ptr<AgentSession>>>;

// A tool call of the session run whose start has been seen and whose end has not.
// Calls are kept by id, so calls streamed back to back (parallel tool calls) each
// have their own start.
struct PendingToolCall {
  std::string tool_id;
  std::string tool_name;
  std::string argument_text;  // the argument fragments, joined
  runtime::Clock::time_point started;
  bool start_reported = false;
};

class SubAgentWrapper {
 public:
  struct Parts {
    SubAgentConfig config;
    std::string id;
    OrchestratorEventSender orchestrator_events;
    std::shared_ptr<SubAgentEventLog> events;
    runtime::Receiver<ControlSignal> control;
    std::shared_ptr<SubAgentStateCell> state;
    std::shared_ptr<SubAgentActivityCell> activity;
    std::shared_ptr<SubAgentSessionTable> sessions;
    std::shared_ptr<Agent> agent;  // none: the placeholder run
  };
  explicit SubAgentWrapper(Parts parts) : parts_(std::move(parts)) {}

  // The task body: Running, the run, then the closing state and
  // "sub_agent_completed". A run that throws ends as an error of the run.
  static asio::awaitable<SubAgentOutcome> execute(SubAgentWrapper wrapper);

  // Replaces the state and reports the change (any change, also to the same state).
  void update_state(SubAgentState state);
  // Sends the event on both channels and records it in the history; never fails.
  void emit(OrchestratorEvent event);
  // Applies one signal and reports it; a "cancel" gives the error "Cancelled by
  // orchestrator" (thrown as CodeError).
  void handle_control_signal(ControlSignal signal);

  asio::awaitable<std::string> execute_placeholder();
  // The session run. Throws CodeError.
  asio::awaitable<std::string> execute_with_agent(std::shared_ptr<Agent> agent);
  // Reports the start of `call` once, with its parsed arguments; its start instant.
  runtime::Clock::time_point flush_tool_start(PendingToolCall& call);

  const SubAgentConfig& config() const { return parts_.config; }

 private:
  // Hands every waiting signal to handle_control_signal, in arrival order.
  void drain_control();
  // Waits while paused (polling every `poll`); throws "Cancelled by orchestrator"
  // once cancelled.
  asio::awaitable<void> hold_while_paused(runtime::Clock::duration poll);
  void set_activity(SubAgentActivity activity) { parts_.activity->replace(std::move(activity)); }
  // The session run's steps (session_run.cpp).
  struct SessionRun;
  asio::awaitable<std::shared_ptr<AgentSession>> open_session(std::shared_ptr<Agent> agent);
  asio::awaitable<std::string> stream_session(std::shared_ptr<AgentSession> session);
  // The session's next event, given up for a control signal that comes first:
  // none once the session's channel is closed, an empty value for a signal.
  asio::awaitable<std::optional<std::optional<AgentEvent>>> next_session_event(runtime::Receiver<AgentEvent>& events);
  // Handles one event of the session; false when the run ends with it.
  bool handle_session_event(AgentEvent event, SessionRun& run);

  Parts parts_;
};

// A registry of the built-in agent definitions and those of `dirs`, in order (a
// later definition replaces one of the same name); read on the blocking pool.
asio::awaitable<std::shared_ptr<AgentRegistry>> load_agent_registry(std::vector<std::string> dirs);

// The arguments of a tool call from its streamed text: null when blank, the JSON
// value when the trimmed text is one, else the trimmed text as a JSON string.
Json parse_tool_args(std::string_view text);

// Whole milliseconds since `start`, at least 1.
uint64_t tool_duration_ms(runtime::Clock::time_point start);

}  // namespace uruz
