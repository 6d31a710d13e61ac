// The records a host reads of a session's lane queue: commands parked for an
// outside worker (external tasks) and their answers, the queue's statistics, its
// dead letters and a metrics snapshot. Plain values with their JSON forms; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "lane/session_lane.hpp"
#include "lane/session_queue_config.hpp"

namespace uruz {

class JsonNode;

// A command handed to the host to run.
struct ExternalTask {
  std::string task_id;
  std::string session_id;  // the queue's identifier
  SessionLane lane = SessionLane::Execute;
  std::string command_type;
  Json payload;
  uint64_t timeout_ms = 0;
};

// The host's answer to an external task.
struct ExternalTaskResult {
  bool success = false;
  Json result;                       // the command's result when `success`
  std::optional<std::string> error;  // the failure text otherwise
};

struct LaneStats {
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
  std::map<std::string, LaneStats> lanes;  // by lane name
};

// A command that failed for good.
struct DeadLetter {
  std::string command_id;
  std::string command_type;
  std::string lane_id;
  std::string error;
  uint64_t attempts = 0;
  std::string failed_at;  // date and time as text
};

struct HistogramStats {
  uint64_t count = 0;
  double min = 0.0;
  double max = 0.0;
  double mean = 0.0;
  double p50 = 0.0;
  double p90 = 0.0;
  double p95 = 0.0;
  double p99 = 0.0;
};

struct MetricsSnapshot {
  std::map<std::string, uint64_t> counters;
  std::map<std::string, double> gauges;
  std::map<std::string, HistogramStats> histograms;
};

// Keys as the field names, in declared order; lanes and modes by name.
void to_json(OrderedJson& out, const ExternalTask& task);
void to_json(OrderedJson& out, const LaneStats& stats);
void to_json(OrderedJson& out, const SessionQueueStats& stats);
void to_json(OrderedJson& out, const DeadLetter& letter);
void to_json(OrderedJson& out, const HistogramStats& stats);
void to_json(OrderedJson& out, const MetricsSnapshot& snapshot);

}  // namespace uruz
