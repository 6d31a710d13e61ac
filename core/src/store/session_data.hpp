// The persisted form of a session: the record a session saves and a resumed
// session is rebuilt from, with its parts (configuration, state, context usage,
// model settings), and their JSON forms (the session file). Plain values: a copy
// copies everything. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/storage_backend.hpp"
#include "hitl/confirmation_policy.hpp"
#include "json/json.hpp"
#include "lane/session_queue_config.hpp"
#include "llm/message.hpp"
#include "llm/response.hpp"
#include "permissions/policy.hpp"
#include "planning/plan.hpp"
#include "security_config.hpp"
#include "telemetry/llm_cost_record.hpp"

namespace uruz {

class JsonNode;

enum class SessionState { Unknown, Active, Paused, Completed, Error };

std::string_view session_state_name(SessionState state);

struct SessionConfig {
  std::string name;
  std::string workspace;
  std::optional<std::string> system_prompt;  // written as null when absent
  uint32_t max_context_length = 200000;
  bool auto_compact = false;
  float auto_compact_threshold = 0.8f;
  StorageBackend storage_type = StorageBackend::File;
  std::optional<SessionQueueConfig> queue_config;
  std::optional<ConfirmationPolicy> confirmation_policy;
  std::optional<PermissionPolicy> permission_policy;
  std::optional<std::string> parent_id;
  std::optional<SecurityConfig> security_config;
  bool planning_enabled = false;
  bool goal_tracking = false;
};

struct ContextUsage {
  uint64_t used_tokens = 0;
  uint64_t max_tokens = 0;
  float percent = 0.0f;
  uint64_t turns = 0;
};

// A session's model settings. `api_key` is read when a file holds one but never
// written.
struct LlmConfigData {
  std::string provider;
  std::string model;
  std::optional<std::string> base_url;  // written as null when absent
  std::optional<std::string> api_key;
};

struct SessionData {
  std::string id;
  SessionConfig config;
  SessionState state = SessionState::Active;
  std::vector<Message> messages;
  ContextUsage context_usage;
  TokenUsage total_usage;
  double total_cost = 0.0;
  std::optional<std::string> model_name;
  std::vector<LlmCostRecord> cost_records;
  std::vector<std::string> tool_names;
  bool thinking_enabled = false;
  std::optional<uint64_t> thinking_budget;  // written as null when absent
  int64_t created_at = 0;                   // Unix seconds
  int64_t updated_at = 0;
  std::optional<LlmConfigData> llm_config;
  std::vector<Task> tasks;  // read also from "todos"
  std::optional<std::string> parent_id;

  // The names of `definitions`, in order.
  static std::vector<std::string> tool_names_from_definitions(const std::vector<ToolDefinition>& definitions);
};

void to_json(OrderedJson& out, const SessionConfig& config);
void to_json(OrderedJson& out, const ContextUsage& usage);
void to_json(OrderedJson& out, const LlmConfigData& data);
void to_json(OrderedJson& out, const SessionData& data);

// Throw JsonReadError (with positions when read from text). The file's own records
// are objects only: one given as the array of its values is of the wrong type. The
// records of other parts embedded in them (messages, token usage, policies, ...)
// are read by their own readers, in every form those take.
SessionState session_state_from_json(const JsonNode& node);
SessionConfig session_config_from_json(const JsonNode& node);
ContextUsage context_usage_from_json(const JsonNode& node);
LlmConfigData llm_config_data_from_json(const JsonNode& node);
SessionData session_data_from_json(const JsonNode& node);

// The session file: pretty JSON, two blanks per level, no final line break.
std::string session_data_to_text(const SessionData& data);
SessionData session_data_from_text(std::string_view text);

}  // namespace uruz
