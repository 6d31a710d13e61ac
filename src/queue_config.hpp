// `SessionQueueConfig`: the Python description of a session's lane queue (lane
// concurrency, dead letters, metrics, alerts, default time-out, per-lane handler
// modes), and the exact parsers of lane and handler-mode names that the session's
// queue methods share. The record is a value: every holder keeps its own copy.
// Lock held.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace uruz::py {

enum class SessionLane { Control, Query, Execute, Generate };
enum class TaskHandlerMode { Internal, External, Hybrid };

struct LaneHandlerConfig {
  TaskHandlerMode mode = TaskHandlerMode::Internal;
  uint64_t timeout_ms = 60000;

  bool operator==(const LaneHandlerConfig&) const = default;
};

// The settings of the lane queue that Python can set, with the queue's defaults.
// Named after the keys of the queue configuration's JSON form
// (controlMaxConcurrency, ..., laneHandlers).
struct PySessionQueueConfig {
  static constexpr const char* kClassName = "SessionQueueConfig";
  size_t control_max_concurrency = 2;
  size_t query_max_concurrency = 4;
  size_t execute_max_concurrency = 2;
  size_t generate_max_concurrency = 1;
  bool enable_dlq = false;
  std::optional<size_t> dlq_max_size;
  bool enable_metrics = false;
  bool enable_alerts = false;
  std::optional<uint64_t> default_timeout_ms;
  std::map<SessionLane, LaneHandlerConfig> lane_handlers;
};

// "control", "query", "execute", "generate", exactly; otherwise ValueError
// "Invalid lane '<text>'. Must be: control, query, execute, or generate".
SessionLane parse_lane(std::string_view text);
// "internal", "external", "hybrid", exactly; otherwise ValueError
// "Invalid handler mode '<text>'. Must be: internal, external, or hybrid".
TaskHandlerMode parse_handler_mode(std::string_view text);

std::string repr(const PySessionQueueConfig& config);

// Position 22 of the module's classes.
void add_session_queue_config(PyObject* module);

}  // namespace uruz::py
