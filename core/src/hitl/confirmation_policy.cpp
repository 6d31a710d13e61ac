#include "hitl/confirmation_policy.hpp"

#include "json/json_read.hpp"

namespace uruz {

std::string_view timeout_action_name(TimeoutAction action) {
  return kTimeoutActionNames.at(static_cast<size_t>(action));
}

void to_json(OrderedJson& out, const ConfirmationPolicy& policy) {
  out = OrderedJson::object();
  out["enabled"] = policy.enabled;
  out["default_timeout_ms"] = policy.default_timeout_ms;
  out["timeout_action"] = timeout_action_name(policy.timeout_action);
  OrderedJson lanes = OrderedJson::array();
  for (SessionLane lane : policy.yolo_lanes) lanes.push_back(session_lane_name(lane));
  out["yolo_lanes"] = std::move(lanes);
}

ConfirmationPolicy confirmation_policy_from_json(const JsonNode& node) {
  ConfirmationPolicy policy;
  json::read_record(
      node, {"struct ConfirmationPolicy", {{"enabled"}, {"default_timeout_ms"}, {"timeout_action"}, {"yolo_lanes"}}},
      [&](size_t field, const JsonNode& value) {
        switch (field) {
          case 0: policy.enabled = json::read_bool(value); break;
          case 1: policy.default_timeout_ms = json::read_u64(value); break;
          case 2:
            policy.timeout_action = static_cast<TimeoutAction>(json::read_variant_name(value, kTimeoutActionNames));
            break;
          case 3: {
            auto lanes = json::read_list(value, session_lane_from_json);
            policy.yolo_lanes = std::set<SessionLane>(lanes.begin(), lanes.end());
            break;
          }
        }
      });
  return policy;
}

}  // namespace uruz
