// The four lanes of a session's command queue, in priority order. Written in JSON
// (also as map keys) as "Control", "Query", "Execute", "Generate".
#pragma once

#include <array>
#include <string_view>

namespace uruz {

class JsonNode;

enum class SessionLane { Control, Query, Execute, Generate };

inline constexpr std::array<std::string_view, 4> kSessionLaneNames = {"Control", "Query", "Execute", "Generate"};

std::string_view session_lane_name(SessionLane lane);
// The lane a tool call of the agent loop goes to: Query for the read-only tools
// ("ls", "read", "glob", "grep", "search", "web_fetch", "list_files",
// "web_search"), Execute for every other name. Exact, case-sensitive match.
SessionLane session_lane_from_tool_name(std::string_view tool_name);
// Exactly one of the four names; throws JsonReadError.
SessionLane session_lane_from_json(const JsonNode& node);

}  // namespace uruz
