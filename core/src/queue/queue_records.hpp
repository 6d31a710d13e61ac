// The records a host reads of a session's lane queue: commands parked for an
// outside worker (external tasks) and their answers, the queue's statistics, its
// dead letters and a metrics snapshot (the last two are the lane engine's own
// records). Plain values with their JSON forms; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "lane/dlq.hpp"
#include "lane/metrics.hpp"
#include "lane/session_lane.hpp"
#include "lane/session_queue_config.hpp"
#include "runtime/time.hpp"

namespace uruz {

class JsonNode;

// A command handed to the host to run.
// Only Json's destructor can throw: it allocates the stack it frees nested values from.
struct ExternalTask {  // NOLINT(bugprone-exception-escape)
  std::string task_id;
  std::string session_id;  // the queue's identifier
  SessionLane lane = SessionLane::Execute;
  std::string command_type;
  Json payload;
  uint64_t timeout_ms = 0;
  // When the queue made the task (monotonic clock); never written.
  std::optional<runtime::Clock::time_point> created_at;

  // Milliseconds left before the task times out: timeout_ms less the whole
  // milliseconds elapsed since it was made (never below 0); timeout_ms when the
  // task has no creation instant.
  uint64_t remaining_ms(runtime::Clock::time_point now = runtime::Clock::now()) const;
};

// The host's answer to an external task.
struct ExternalTaskResult {
  bool success = false;
  Json result;                       // the command's result when `success`
  std::optional<std::string> error;  // the failure text otherwise
};

struct SessionLaneStats {
  SessionLane lane = SessionLane::Control;
  uint64_t pending = 0;
  uint64_t active = 0;
  uint64_t max_concurrency = 0;
  TaskHandlerMode handler_mode = TaskHandlerMode::Internal;
};

struct SessionQueueStats {
  uint64_t total_pending = 0;
  uint64_t total_active = 0;
  uint64_t external_pending = 0;
  std::map<std::string, SessionLaneStats> lanes;  // by lane name
};

using DeadLetter = lane::DeadLetter;
using HistogramStats = lane::HistogramStats;
using MetricsSnapshot = lane::MetricsSnapshot;

// Keys as the field names, in declared order; lanes and modes by name. A task's
// creation instant is not written.
void to_json(OrderedJson& out, const ExternalTask& task);
void to_json(OrderedJson& out, const SessionLaneStats& stats);
void to_json(OrderedJson& out, const SessionQueueStats& stats);

}  // namespace uruz
