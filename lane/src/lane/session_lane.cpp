#include "lane/session_lane.hpp"

#include "json/json_read.hpp"

namespace uruz {

std::string_view session_lane_name(SessionLane lane) { return kSessionLaneNames.at(static_cast<size_t>(lane)); }

SessionLane session_lane_from_json(const JsonNode& node) {
  return static_cast<SessionLane>(json::read_variant_name(node, kSessionLaneNames));
}

}  // namespace uruz
