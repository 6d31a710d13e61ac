// Settings of a session's command queue: per-lane concurrency, lane handlers, dead
// letters, metrics, time-outs, retry, rate limit and priority boost. Filled from the
// configuration's `queue` section or built by the host. Plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "lane/session_lane.hpp"

namespace uruz {

class JsonNode;

// Written "Internal", "External", "Hybrid".
enum class TaskHandlerMode { Internal, External, Hybrid };

std::string_view task_handler_mode_name(TaskHandlerMode mode);

// How a lane's commands run. The member defaults are those of a lane without an
// entry in the handler map.
struct LaneHandlerConfig {
  TaskHandlerMode mode = TaskHandlerMode::Internal;
  uint64_t timeout_ms = 60000;

  bool operator==(const LaneHandlerConfig&) const = default;
};

struct RetryPolicyConfig {
  std::string strategy;
  uint32_t max_retries = 3;
  uint64_t initial_delay_ms = 100;
  std::optional<uint64_t> fixed_delay_ms;
};

struct RateLimitConfig {
  std::string limit_type;
  std::optional<uint64_t> max_operations;
};

struct PriorityBoostConfig {
  std::string strategy;
  std::optional<uint64_t> deadline_ms;
};

// The member defaults are the queue's own (2, 4, 2, 1); a `queue` section read from
// the configuration that omits the concurrency keys gets 4, 12, 4 and 2 instead.
struct SessionQueueConfig {
  size_t control_max_concurrency = 2;
  size_t query_max_concurrency = 4;
  size_t execute_max_concurrency = 2;
  size_t generate_max_concurrency = 1;
  std::map<SessionLane, LaneHandlerConfig> lane_handlers;
  bool enable_dlq = false;
  std::optional<size_t> dlq_max_size;
  bool enable_metrics = false;
  bool enable_alerts = false;
  std::optional<uint64_t> default_timeout_ms;
  std::optional<std::string> storage_path;
  std::optional<RetryPolicyConfig> retry_policy;
  std::optional<RateLimitConfig> rate_limit;
  std::optional<PriorityBoostConfig> priority_boost;
  std::optional<size_t> pressure_threshold;
  std::map<SessionLane, uint64_t> lane_timeouts;  // milliseconds
};

// The configuration's keys: camelCase ("controlMaxConcurrency", "laneHandlers",
// ...), the handler's "mode" and "timeout_ms"; every key is written, an unset
// optional as null. A storage path that is not UTF-8 throws Error "path contains
// invalid UTF-8 characters".
void to_json(OrderedJson& out, const LaneHandlerConfig& config);
void to_json(OrderedJson& out, const RetryPolicyConfig& config);
void to_json(OrderedJson& out, const RateLimitConfig& config);
void to_json(OrderedJson& out, const PriorityBoostConfig& config);
void to_json(OrderedJson& out, const SessionQueueConfig& config);

// Throw JsonReadError. A handler's time-out is read under "timeout_ms" or
// "timeoutMs" (the spelling nested configuration blocks produce).
TaskHandlerMode task_handler_mode_from_json(const JsonNode& node);
LaneHandlerConfig lane_handler_config_from_json(const JsonNode& node);
RetryPolicyConfig retry_policy_config_from_json(const JsonNode& node);
RateLimitConfig rate_limit_config_from_json(const JsonNode& node);
PriorityBoostConfig priority_boost_config_from_json(const JsonNode& node);
SessionQueueConfig session_queue_config_from_json(const JsonNode& node);

}  // namespace uruz
