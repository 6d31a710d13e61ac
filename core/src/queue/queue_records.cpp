/*
 * Works out how long an external task still has and writes tasks and queue statistics as JSON.
 * Each writer starts from a fresh object, and the queue's form nests its lanes through the lane
 * overload.
 */
#include "queue/queue_records.hpp"

namespace uruz {

uint64_t ExternalTask::remaining_ms(runtime::Clock::time_point now) const {
  if (!created_at) return timeout_ms;
  // A `now` before the creation instant counts as no time elapsed; a negative difference would
  // turn huge in the unsigned cast and report 0 left.
  const auto elapsed = now > *created_at ? now - *created_at : runtime::Clock::duration(0);
  const auto elapsed_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // Compared before subtracting, because the unsigned difference would wrap: of 5000 ms, 1999.7
  // elapsed count as 1999 and leave 3001.
  return elapsed_ms >= timeout_ms ? 0 : timeout_ms - elapsed_ms;
}

void to_json(OrderedJson& out, const ExternalTask& task) {
  out = OrderedJson::object();
  out["task_id"] = task.task_id;
  out["session_id"] = task.session_id;
  out["lane"] = std::string(session_lane_name(task.lane));
  out["command_type"] = task.command_type;
  out["payload"] = to_ordered(task.payload);
  out["timeout_ms"] = task.timeout_ms;
}

void to_json(OrderedJson& out, const SessionLaneStats& stats) {
  out = OrderedJson::object();
  out["lane"] = std::string(session_lane_name(stats.lane));
  out["pending"] = stats.pending;
  out["active"] = stats.active;
  out["max_concurrency"] = stats.max_concurrency;
  out["handler_mode"] = std::string(task_handler_mode_name(stats.handler_mode));
}

void to_json(OrderedJson& out, const SessionQueueStats& stats) {
  out = OrderedJson::object();
  out["total_pending"] = stats.total_pending;
  out["total_active"] = stats.total_active;
  out["external_pending"] = stats.external_pending;
  OrderedJson lanes = OrderedJson::object();
  for (const auto& [name, lane] : stats.lanes) lanes[name] = lane;
  out["lanes"] = std::move(lanes);
}

}  // namespace uruz
