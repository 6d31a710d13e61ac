// The event classes: `AgentEvent` (one engine event converted for Python, read-only
// attributes), `EventType` (string constants of the delivered kinds) and
// `EventStream`, the sync and async iterator over the receiving end of a streamed
// run's event channel (event_stream.cpp). Conversion of engine events is a pure
// function (any thread); everything else runs with the interpreter lock held.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "py/borrow.hpp"
#include "py/ref.hpp"
#include "runtime/channel.hpp"

namespace uruz {
struct AgentEvent;
}

namespace uruz::py {

// An attribute the event's kind does not set stays unset (None in Python).
struct PyAgentEvent {
  std::string event_type;
  std::optional<std::string> text;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_id;
  std::optional<std::string> tool_output;
  std::optional<int32_t> exit_code;
  std::optional<uint64_t> turn;
  std::optional<std::string> prompt;
  std::optional<std::string> error;
  std::optional<uint64_t> total_tokens;
  std::optional<std::string> question;
  std::optional<std::string> answer;
};

// The Python form of an engine event; kinds without their own form become
// "unknown" with every attribute unset. Never fails.
PyAgentEvent convert_event(AgentEvent event);

std::string repr(const PyAgentEvent& event);

struct EventStreamState;

// The record behind an `EventStream`: the shared state of the receive (also held
// by outstanding async receives) and the object's own use flag.
struct PyEventStream {
  std::shared_ptr<EventStreamState> state;
  BorrowFlag use;
};

// A new `EventStream` reading `receiver` until the run's end or error event, or
// until every sender is gone; the receiver is dropped as soon as either is taken
// from the channel.
Ref make_event_stream(runtime::Receiver<AgentEvent> receiver);

void add_agent_event(PyObject* module);
void add_event_stream(PyObject* module);
void add_event_type(PyObject* module);

}  // namespace uruz::py
