/*
 * Turns session lanes into names and back through one table indexed by the enumerator's value, and
 * sorts tools into lanes by a fixed list.
 */
#include "lane/session_lane.hpp"

#include "json/json_read.hpp"

namespace uruz {

std::string_view session_lane_name(SessionLane lane) { return kSessionLaneNames.at(static_cast<size_t>(lane)); }

SessionLane session_lane_from_tool_name(std::string_view tool_name) {
  static constexpr std::array<std::string_view, 8> kQueryTools = {"ls",     "read",      "glob",       "grep",
                                                                  "search", "web_fetch", "list_files", "web_search"};
  for (std::string_view name : kQueryTools)
    if (name == tool_name) return SessionLane::Query;
  return SessionLane::Execute;
}

SessionLane session_lane_from_json(const JsonNode& node) {
  // The matched name's index becomes the enumerator, so table and enum must keep one order.
  return static_cast<SessionLane>(json::read_variant_name(node, kSessionLaneNames));
}

}  // namespace uruz
