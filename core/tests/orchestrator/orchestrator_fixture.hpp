// Test helpers for the orchestrator: reading a sub-agent's events, events as short
// texts, and waiting on the runtime from the test thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/json.hpp"
#include "orchestrator/agent_orchestrator.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace uruz::testing {

// Reads the stream until no event comes for `quiet`, or, with `to_completion`,
// until "sub_agent_completed" (included).
inline std::vector<OrchestratorEvent> read_events(SubAgentEventStream& stream, std::chrono::milliseconds quiet,
                                                  bool to_completion) {
  auto read = [&stream, quiet, to_completion]() -> asio::awaitable<std::vector<OrchestratorEvent>> {
    std::vector<OrchestratorEvent> out;
    for (;;) {
      auto next = co_await runtime::timeout(quiet, stream.recv());
      if (!next || !*next) break;
      out.push_back(std::move(**next));
      if (to_completion && out.back().is<OrchestratorEvent::SubAgentCompleted>()) break;
    }
    co_return out;
  };
  return runtime::block_on(read());
}

inline std::vector<OrchestratorEvent> read_until_completed(SubAgentEventStream& stream) {
  return read_events(stream, std::chrono::seconds(30), true);
}

// The buffered history (and whatever comes within 200 ms).
inline std::vector<OrchestratorEvent> read_available(SubAgentEventStream& stream) {
  return read_events(stream, std::chrono::milliseconds(200), false);
}

// "event_type" with the fields that tell events of one kind apart.
inline std::string brief(const OrchestratorEvent& event) {
  using E = OrchestratorEvent;
  std::string out(event.event_type());
  if (const auto* s = event.get<E::SubAgentStateChanged>())
    out += fmt::format(" {}->{}", s->old_state.name(), s->new_state.name());
  if (const auto* t = event.get<E::ToolExecutionStarted>()) out += " " + t->tool_id;
  if (const auto* t = event.get<E::ToolExecutionCompleted>()) out += " " + t->tool_id;
  if (const auto* p = event.get<E::SubAgentProgress>()) out += fmt::format(" {}/{}", p->step, p->total_steps);
  if (const auto* c = event.get<E::ControlSignalReceived>()) out += " " + std::string(c->signal.type());
  if (const auto* c = event.get<E::ControlSignalApplied>())
    out += fmt::format(" {} {}", c->signal.type(), c->success ? "ok" : "failed");
  if (const auto* c = event.get<E::SubAgentCompleted>()) out += c->success ? " ok" : " failed";
  if (const auto* i = event.get<E::SubAgentInternalEvent>()) out += " " + std::string(i->event.type());
  return out;
}

inline std::vector<std::string> briefs(const std::vector<OrchestratorEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(brief(e));
  return out;
}

// The text of the CodeError `fn` throws ("" when it does not).
template <class F>
std::string failure_of(F fn) {
  try {
    fn();
  } catch (const CodeError& e) {
    return e.what();
  }
  return "";
}

}  // namespace uruz::testing
