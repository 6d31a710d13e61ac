// Whether and how tool calls that need the user's approval are confirmed: how long
// a call waits, what a time-out means, and a set of lanes. Carried and saved with
// the session configuration. Plain record; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string_view>

#include "json/json.hpp"
#include "lane/session_lane.hpp"

namespace uruz {

class JsonNode;

enum class TimeoutAction { Reject, AutoApprove };

inline constexpr std::array<std::string_view, 2> kTimeoutActionNames = {"Reject", "AutoApprove"};

std::string_view timeout_action_name(TimeoutAction action);

struct ConfirmationPolicy {
  bool enabled = false;
  uint64_t default_timeout_ms = 30000;
  TimeoutAction timeout_action = TimeoutAction::Reject;
  std::set<SessionLane> yolo_lanes;
};

// {"enabled", "default_timeout_ms", "timeout_action", "yolo_lanes"} in that order.
void to_json(OrderedJson& out, const ConfirmationPolicy& policy);
// All four keys required; throws JsonReadError.
ConfirmationPolicy confirmation_policy_from_json(const JsonNode& node);

}  // namespace uruz
