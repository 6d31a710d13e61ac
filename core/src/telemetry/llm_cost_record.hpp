// The cost of one model call, kept in a session's list of cost records and written
// with the session file. Plain value; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "json/json.hpp"

namespace uruz {

class JsonNode;

struct LlmCostRecord {
  std::string model;
  std::string provider;
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;
  uint64_t total_tokens = 0;
  std::optional<double> cost_usd;
  std::chrono::system_clock::time_point timestamp;  // UTC
  std::optional<std::string> session_id;
};

// All eight keys in declared order; "cost_usd" null when absent or not finite,
// "timestamp" as RFC 3339 UTC text ("Z"; fractional seconds only when not zero).
void to_json(OrderedJson& out, const LlmCostRecord& record);
// Throws JsonReadError.
LlmCostRecord llm_cost_record_from_json(const JsonNode& node);

}  // namespace uruz
