/*
 * Turns a session queue's settings into JSON and back. Writing goes through the to_json overloads:
 * the top one assigns each nested section to a key, which calls that section's own overload, and a
 * setting without a value is written as null. Reading mirrors it: each record reader hands a table
 * of field names to read_record, whose callback gets a field's index and value and stores the
 * value in a record that already holds its defaults. The order of names in a table and the indexes
 * tested in its callback must therefore change together.
 */
#include "lane/session_queue_config.hpp"

#include <array>

#include "error.hpp"
#include "json/json_read.hpp"
#include "utf8_text.hpp"

namespace uruz {

using json::Presence;
using json::read_record;
using json::RecordShape;

namespace {

using json::presence_marks::D;
// Indexed by the enumerator's value when writing and cast back from the index when reading, so the
// order must be that of TaskHandlerMode.
constexpr std::array<std::string_view, 3> kModes = {"Internal", "External", "Hybrid"};

std::optional<uint64_t> optional_u64(const JsonNode& v) { return json::read_optional<uint64_t>(&v, json::read_u64); }
std::optional<size_t> optional_usize(const JsonNode& v) { return json::read_optional<size_t>(&v, json::read_usize); }

// A map key arrives as a string, not as a node, so session_lane_from_json cannot read it and the
// lookup is done here. The match is exact: "execute" finds no lane. An unknown key is reported at
// the position passed in, and fail must not return, as no lane follows it.
SessionLane lane_key(const std::string& key, const std::optional<JsonReadError::Position>& at) {
  for (size_t i = 0; i < kSessionLaneNames.size(); ++i)
    if (kSessionLaneNames[i] == key) return static_cast<SessionLane>(i);
  json::fail(json::unknown_variant_message(key, kSessionLaneNames), at);
}

template <class T, class F>
std::map<SessionLane, T> lane_map(const JsonNode& node, F read_value) {
  std::map<SessionLane, T> out;
  json::read_map(node, [&](const std::string& key, const auto& at, const JsonNode& value) {
    // Assignment, not insertion: should the same lane be handed over twice, the later value
    // replaces the earlier one.
    out[lane_key(key, at)] = read_value(value);
  });
  return out;
}

// The value, or null when there is none.
template <class T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

template <class T>
OrderedJson lane_map_json(const std::map<SessionLane, T>& map) {
  OrderedJson out = OrderedJson::object();
  // The map is ordered by enumerator, so lanes come out in priority order however they were added:
  // with entries for Execute and then Control, Control is written first. An empty map gives an
  // empty object, not null.
  for (const auto& [lane, value] : map) out[std::string(session_lane_name(lane))] = value;
  return out;
}

}  // namespace

// The index is not checked, so the mode must be one of the three named enumerators.
std::string_view task_handler_mode_name(TaskHandlerMode mode) { return kModes[static_cast<size_t>(mode)]; }

void to_json(OrderedJson& out, const LaneHandlerConfig& config) {
  out = OrderedJson::object();
  out["mode"] = std::string(task_handler_mode_name(config.mode));
  // Snake case, unlike the camelCase keys of the other sections; the reader's table lists both
  // spellings.
  out["timeout_ms"] = config.timeout_ms;
}

void to_json(OrderedJson& out, const RetryPolicyConfig& config) {
  out = OrderedJson::object();
  out["strategy"] = config.strategy;
  out["maxRetries"] = config.max_retries;
  out["initialDelayMs"] = config.initial_delay_ms;
  out["fixedDelayMs"] = or_null(config.fixed_delay_ms);
}

void to_json(OrderedJson& out, const RateLimitConfig& config) {
  out = OrderedJson::object();
  out["limitType"] = config.limit_type;
  out["maxOperations"] = or_null(config.max_operations);
}

void to_json(OrderedJson& out, const PriorityBoostConfig& config) {
  out = OrderedJson::object();
  out["strategy"] = config.strategy;
  out["deadlineMs"] = or_null(config.deadline_ms);
}

void to_json(OrderedJson& out, const SessionQueueConfig& config) {
  // Tested before `out` is touched, so a throw leaves the caller's value as it was. JSON text has
  // to be valid UTF-8, while a file path may hold other bytes.
  if (config.storage_path && !utf8::is_valid(*config.storage_path))
    throw Error("path contains invalid UTF-8 characters");
  out = OrderedJson::object();
  out["controlMaxConcurrency"] = config.control_max_concurrency;
  out["queryMaxConcurrency"] = config.query_max_concurrency;
  out["executeMaxConcurrency"] = config.execute_max_concurrency;
  out["generateMaxConcurrency"] = config.generate_max_concurrency;
  out["laneHandlers"] = lane_map_json(config.lane_handlers);
  out["enableDlq"] = config.enable_dlq;
  out["dlqMaxSize"] = or_null(config.dlq_max_size);
  out["enableMetrics"] = config.enable_metrics;
  out["enableAlerts"] = config.enable_alerts;
  out["defaultTimeoutMs"] = or_null(config.default_timeout_ms);
  out["storagePath"] = or_null(config.storage_path);
  out["retryPolicy"] = or_null(config.retry_policy);
  out["rateLimit"] = or_null(config.rate_limit);
  out["priorityBoost"] = or_null(config.priority_boost);
  out["pressureThreshold"] = or_null(config.pressure_threshold);
  out["laneTimeouts"] = lane_map_json(config.lane_timeouts);
}

TaskHandlerMode task_handler_mode_from_json(const JsonNode& node) {
  return static_cast<TaskHandlerMode>(json::read_unit_variant(node, "enum TaskHandlerMode", kModes));
}

LaneHandlerConfig lane_handler_config_from_json(const JsonNode& node) {
  // Built once, on the first call, and never destroyed, so it stays usable even while the
  // process's other statics are torn down. The other readers keep their tables the same way.
  static const RecordShape& shape =
      *new RecordShape{"struct LaneHandlerConfig", {{"mode"}, {"timeout_ms", Presence::Required, "timeoutMs"}}};
  LaneHandlerConfig out;
  read_record(node, shape, [&](size_t i, const JsonNode& v) {
    if (i == 0) out.mode = task_handler_mode_from_json(v);
    else out.timeout_ms = json::read_u64(v);
  });
  return out;
}

RetryPolicyConfig retry_policy_config_from_json(const JsonNode& node) {
  static const RecordShape& shape = *new RecordShape{
      "struct RetryPolicyConfig", {{"strategy"}, {"maxRetries", D}, {"initialDelayMs", D}, {"fixedDelayMs", D}}};
  // Only the callback writes to it, so a field it is not called for keeps the value the struct
  // starts with.
  RetryPolicyConfig out;
  read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      // Kept as given: unlike the handler mode, the text is not matched against a list of names
      // here.
      case 0: out.strategy = json::read_string(v); break;
      case 1: out.max_retries = json::read_u32(v); break;
      case 2: out.initial_delay_ms = json::read_u64(v); break;
      case 3: out.fixed_delay_ms = optional_u64(v); break;
    }
  });
  return out;
}

RateLimitConfig rate_limit_config_from_json(const JsonNode& node) {
  static const RecordShape& shape = *new RecordShape{"struct RateLimitConfig", {{"limitType"}, {"maxOperations", D}}};
  RateLimitConfig out;
  read_record(node, shape, [&](size_t i, const JsonNode& v) {
    // The table has two fields, so the else can only mean maxOperations; a third field would need
    // a test of its own.
    if (i == 0) out.limit_type = json::read_string(v);
    else out.max_operations = optional_u64(v);
  });
  return out;
}

PriorityBoostConfig priority_boost_config_from_json(const JsonNode& node) {
  static const RecordShape& shape = *new RecordShape{"struct PriorityBoostConfig", {{"strategy"}, {"deadlineMs", D}}};
  PriorityBoostConfig out;
  read_record(node, shape, [&](size_t i, const JsonNode& v) {
    if (i == 0) out.strategy = json::read_string(v);
    else out.deadline_ms = optional_u64(v);
  });
  return out;
}

SessionQueueConfig session_queue_config_from_json(const JsonNode& node) {
  // The sixteen names stand in the order of cases 0 to 15 below. A name added in the middle shifts
  // the later ones: one put before dlqMaxSize would move that field from case 6 to case 7, where
  // it would be read as a bool.
  static const RecordShape& shape = *new RecordShape{"struct SessionQueueConfig",
                                                     {{"controlMaxConcurrency", D},
                                                      {"queryMaxConcurrency", D},
                                                      {"executeMaxConcurrency", D},
                                                      {"generateMaxConcurrency", D},
                                                      {"laneHandlers", D},
                                                      {"enableDlq", D},
                                                      {"dlqMaxSize", D},
                                                      {"enableMetrics", D},
                                                      {"enableAlerts", D},
                                                      {"defaultTimeoutMs", D},
                                                      {"storagePath", D},
                                                      {"retryPolicy", D},
                                                      {"rateLimit", D},
                                                      {"priorityBoost", D},
                                                      {"pressureThreshold", D},
                                                      {"laneTimeouts", D}}};
  SessionQueueConfig out;
  // A configured section that leaves the concurrency out gets these, not the
  // queue's own defaults.
  out.control_max_concurrency = 4;
  out.query_max_concurrency = 12;
  out.execute_max_concurrency = 4;
  out.generate_max_concurrency = 2;
  // Must run after the four figures above are set, so that a given one wins and the rest stay:
  // {"queryMaxConcurrency": 3} ends with 4, 3, 4 and 2.
  read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.control_max_concurrency = json::read_usize(v); break;
      case 1: out.query_max_concurrency = json::read_usize(v); break;
      case 2: out.execute_max_concurrency = json::read_usize(v); break;
      case 3: out.generate_max_concurrency = json::read_usize(v); break;
      // Each value is a whole record, read by the reader above. A lane that is not named gets no
      // entry, rather than one with default values.
      case 4: out.lane_handlers = lane_map<LaneHandlerConfig>(v, lane_handler_config_from_json); break;
      case 5: out.enable_dlq = json::read_bool(v); break;
      case 6: out.dlq_max_size = optional_usize(v); break;
      case 7: out.enable_metrics = json::read_bool(v); break;
      case 8: out.enable_alerts = json::read_bool(v); break;
      case 9: out.default_timeout_ms = optional_u64(v); break;
      case 10: out.storage_path = json::read_optional<std::string>(&v, json::read_path); break;
      case 11: out.retry_policy = json::read_optional<RetryPolicyConfig>(&v, retry_policy_config_from_json); break;
      case 12: out.rate_limit = json::read_optional<RateLimitConfig>(&v, rate_limit_config_from_json); break;
      case 13:
        out.priority_boost = json::read_optional<PriorityBoostConfig>(&v, priority_boost_config_from_json);
        break;
      case 14: out.pressure_threshold = optional_usize(v); break;
      // Bare numbers here, not records as in laneHandlers: {"Execute": 5000} gives one entry,
      // Execute with 5000.
      case 15: out.lane_timeouts = lane_map<uint64_t>(v, json::read_u64); break;
    }
  });
  return out;
}

}  // namespace uruz
