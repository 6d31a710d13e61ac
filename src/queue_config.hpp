// `SessionQueueConfig`: the Python class over the engine's queue settings record
// (lane concurrency, dead letters, metrics, alerts, default time-out, per-lane
// handler modes; the settings Python cannot reach keep the engine's defaults), and
// the exact parsers of lane and handler-mode names that the session's queue
// methods share. The record is a value: every holder keeps its own copy. Lock held.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "lane/session_queue_config.hpp"
#include "py/type_builder.hpp"

namespace uruz::py {

template <>
struct ValueClass<SessionQueueConfig> {
  static constexpr const char* name = "SessionQueueConfig";
};

// "control", "query", "execute", "generate", exactly; otherwise ValueError
// "Invalid lane '<text>'. Must be: control, query, execute, or generate".
SessionLane parse_lane(std::string_view text);
// "internal", "external", "hybrid", exactly; otherwise ValueError
// "Invalid handler mode '<text>'. Must be: internal, external, or hybrid".
TaskHandlerMode parse_handler_mode(std::string_view text);

std::string repr(const SessionQueueConfig& config);

void add_session_queue_config(PyObject* module);

}  // namespace uruz::py
