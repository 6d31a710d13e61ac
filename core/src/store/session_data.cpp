/*
 * Converts session records to JSON text and back. Writing goes through the `to_json` overloads,
 * which nest by way of `ordered` and put members in the order they are assigned. Reading goes
 * through the `_from_json` functions, where a shape lists the member names and a switch stores
 * each value by its position in that list. The two directions are separate code, so a new member
 * needs an assignment in the writer, an entry in the shape and a case with the matching number.
 */
#include "store/session_data.hpp"

#include <cmath>
#include <cstdlib>

#include "json/json_node.hpp"
#include "json/json_read.hpp"
#include "security/security_config_read.hpp"

namespace uruz {

namespace {

// In the order of the enumerators of `SessionState`, because the position serves as the enum's
// value in both directions: "Paused" is at 2, and so is `SessionState::Paused`. Inserting or
// moving a name on one side only would change what stored states mean.
constexpr std::string_view kStates[] = {"Unknown", "Active", "Paused", "Completed", "Error"};

// A 32-bit float as the shortest decimal that reads back to it (0.8, not 0.800000011920929).
OrderedJson f32_value(float value) {
  // JSON has no form for infinity or NaN, so null stands in for them.
  if (!std::isfinite(value)) return nullptr;
  // The text is parsed back into a double so that the member is a JSON number and not a string.
  return std::strtod(fmt::format("{}", value).c_str(), nullptr);
}

OrderedJson f64_value(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

// Picks the `to_json` overload by the type of `value`, so the session's own parts and those
// defined elsewhere are written by the same call.
template <class T>
OrderedJson ordered(const T& value) {
  OrderedJson out;
  to_json(out, value);
  return out;
}

}  // namespace

// Indexes without a range check: `state` must be one of the declared enumerators.
std::string_view session_state_name(SessionState state) { return kStates[static_cast<size_t>(state)]; }

std::vector<std::string> SessionData::tool_names_from_definitions(const std::vector<ToolDefinition>& definitions) {
  std::vector<std::string> names;
  names.reserve(definitions.size());
  // Duplicates are kept, so the result has one name for each definition.
  for (const auto& definition : definitions) names.push_back(definition.name);
  return names;
}

void to_json(OrderedJson& out, const SessionConfig& config) {
  out = OrderedJson::object();
  out["name"] = config.name;
  out["workspace"] = config.workspace;
  // Both branches are wrapped in `OrderedJson` because the conditional operator needs a common
  // type, and a string and null have none.
  out["system_prompt"] = config.system_prompt ? OrderedJson(*config.system_prompt) : OrderedJson(nullptr);
  out["max_context_length"] = config.max_context_length;
  out["auto_compact"] = config.auto_compact;
  out["auto_compact_threshold"] = f32_value(config.auto_compact_threshold);
  out["storage_type"] = ordered(config.storage_type);
  // From here an absent part is left out of the object altogether, unlike `system_prompt`, which
  // is written as null. The reader marks both kinds Optional.
  if (config.queue_config) out["queue_config"] = ordered(*config.queue_config);
  if (config.confirmation_policy) out["confirmation_policy"] = ordered(*config.confirmation_policy);
  if (config.permission_policy) out["permission_policy"] = ordered(*config.permission_policy);
  if (config.parent_id) out["parent_id"] = *config.parent_id;
  if (config.security_config) out["security_config"] = ordered(*config.security_config);
  out["planning_enabled"] = config.planning_enabled;
  out["goal_tracking"] = config.goal_tracking;
}

void to_json(OrderedJson& out, const ContextUsage& usage) {
  out = OrderedJson::object();
  out["used_tokens"] = usage.used_tokens;
  out["max_tokens"] = usage.max_tokens;
  out["percent"] = f32_value(usage.percent);
  out["turns"] = usage.turns;
}

// `api_key` has no line here, so a record that is saved and loaded again comes back without it.
void to_json(OrderedJson& out, const LlmConfigData& data) {
  out = OrderedJson::object();
  out["provider"] = data.provider;
  out["model"] = data.model;
  out["base_url"] = data.base_url ? OrderedJson(*data.base_url) : OrderedJson(nullptr);
}

void to_json(OrderedJson& out, const SessionData& data) {
  out = OrderedJson::object();
  // Room for every member at once: the members are pairs with a const key, which a
  // growing object copies whole (the history with them) instead of moving.
  out.get_ref<OrderedJson::object_t&>().reserve(20);
  // At most 17 members follow, which fits the 20 reserved above. Raise that number if the record
  // ever outgrows it, or the copying described there returns.
  out["id"] = data.id;
  out["config"] = ordered(data.config);
  out["state"] = std::string(session_state_name(data.state));
  // Set to an array explicitly, since a session without messages would otherwise have no such
  // member; an empty history is written as []. The same holds for `cost_records` and `tasks`.
  out["messages"] = OrderedJson::array();
  for (const auto& message : data.messages) out["messages"].push_back(ordered(message));
  out["context_usage"] = ordered(data.context_usage);
  out["total_usage"] = ordered(data.total_usage);
  out["total_cost"] = f64_value(data.total_cost);
  if (data.model_name) out["model_name"] = *data.model_name;
  out["cost_records"] = OrderedJson::array();
  for (const auto& record : data.cost_records) out["cost_records"].push_back(ordered(record));
  out["tool_names"] = data.tool_names;
  out["thinking_enabled"] = data.thinking_enabled;
  out["thinking_budget"] = data.thinking_budget ? OrderedJson(*data.thinking_budget) : OrderedJson(nullptr);
  out["created_at"] = data.created_at;
  out["updated_at"] = data.updated_at;
  if (data.llm_config) out["llm_config"] = ordered(*data.llm_config);
  out["tasks"] = OrderedJson::array();
  for (const auto& task : data.tasks) out["tasks"].push_back(task_to_json(task));
  // Separate from the `parent_id` inside `config`: each is written and read on its own, and
  // nothing here makes them agree.
  if (data.parent_id) out["parent_id"] = *data.parent_id;
}

SessionState session_state_from_json(const JsonNode& node) {
  // The reader gives the position of the name in `kStates`, and the cast relies on the enum having
  // the same order.
  return static_cast<SessionState>(json::read_unit_variant(node, "enum SessionState", kStates));
}

SessionConfig session_config_from_json(const JsonNode& node) {
  using json::Presence;
  // Starts from the struct's initial values, so a member whose case does not run keeps them: 0.8
  // for `auto_compact_threshold`, `StorageBackend::File` for `storage_type`, false for the two
  // planning and goal switches.
  SessionConfig config;
  // The position of an entry is the case number in the switch below: "auto_compact_threshold" is
  // the sixth entry and so case 5. Adding an entry anywhere but at the end shifts the cases after
  // it.
  json::RecordShape shape{"struct SessionConfig",
                          {{"name"},
                           {"workspace"},
                           {"system_prompt", Presence::Optional},
                           {"max_context_length"},
                           {"auto_compact"},
                           {"auto_compact_threshold", Presence::Defaulted},
                           {"storage_type", Presence::Defaulted},
                           {"queue_config", Presence::Optional},
                           {"confirmation_policy", Presence::Optional},
                           {"permission_policy", Presence::Optional},
                           {"parent_id", Presence::Optional},
                           {"security_config", Presence::Optional},
                           {"planning_enabled", Presence::Defaulted},
                           {"goal_tracking", Presence::Defaulted}},
                          {},
                          true};
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: config.name = json::read_string(v); break;
      case 1: config.workspace = json::read_string(v); break;
      // Goes through `read_optional` and not straight to `read_string`, because the writer puts
      // null here when there is no prompt.
      case 2: config.system_prompt = json::read_optional<std::string>(&v, json::read_string); break;
      case 3: config.max_context_length = json::read_u32(v); break;
      case 4: config.auto_compact = json::read_bool(v); break;
      case 5: config.auto_compact_threshold = json::read_f32(v); break;
      case 6: config.storage_type = storage_backend_from_json(v); break;
      case 7: config.queue_config = json::read_optional<SessionQueueConfig>(&v, session_queue_config_from_json); break;
      case 8:
        config.confirmation_policy = json::read_optional<ConfirmationPolicy>(&v, confirmation_policy_from_json);
        break;
      case 9: config.permission_policy = json::read_optional<PermissionPolicy>(&v, permission_policy_from_json); break;
      case 10: config.parent_id = json::read_optional<std::string>(&v, json::read_string); break;
      case 11: config.security_config = json::read_optional<SecurityConfig>(&v, security_config_from_json); break;
      case 12: config.planning_enabled = json::read_bool(v); break;
      case 13: config.goal_tracking = json::read_bool(v); break;
      default: break;
    }
  });
  return config;
}

ContextUsage context_usage_from_json(const JsonNode& node) {
  ContextUsage usage;
  // None of the four entries carries a presence mark, in contrast to the optional and defaulted
  // ones of the other records. The writer puts out all four every time.
  json::read_record(
      node,
      json::RecordShape{"struct ContextUsage", {{"used_tokens"}, {"max_tokens"}, {"percent"}, {"turns"}}, {}, true},
      [&](size_t i, const JsonNode& v) {
        switch (i) {
          case 0: usage.used_tokens = json::read_u64(v); break;
          case 1: usage.max_tokens = json::read_u64(v); break;
          case 2: usage.percent = json::read_f32(v); break;
          case 3: usage.turns = json::read_u64(v); break;
          default: break;
        }
      });
  return usage;
}

LlmConfigData llm_config_data_from_json(const JsonNode& node) {
  using json::Presence;
  LlmConfigData data;
  // The entry for `api_key` has no counterpart in the writer; it is here for files that hold one.
  json::read_record(
      node,
      json::RecordShape{"struct LlmConfigData",
                        {{"provider"}, {"model"}, {"base_url", Presence::Optional}, {"api_key", Presence::Optional}},
                        {},
                        true},
      [&](size_t i, const JsonNode& v) {
        switch (i) {
          case 0: data.provider = json::read_string(v); break;
          case 1: data.model = json::read_string(v); break;
          case 2: data.base_url = json::read_optional<std::string>(&v, json::read_string); break;
          case 3: data.api_key = json::read_optional<std::string>(&v, json::read_string); break;
          default: break;
        }
      });
  return data;
}

SessionData session_data_from_json(const JsonNode& node) {
  using json::Presence;
  SessionData data;
  json::RecordShape shape{"struct SessionData",
                          {{"id"},
                           {"config"},
                           {"state"},
                           {"messages"},
                           {"context_usage"},
                           {"total_usage"},
                           {"total_cost", Presence::Defaulted},
                           {"model_name", Presence::Optional},
                           {"cost_records", Presence::Defaulted},
                           {"tool_names"},
                           {"thinking_enabled"},
                           {"thinking_budget", Presence::Optional},
                           {"created_at"},
                           {"updated_at"},
                           {"llm_config", Presence::Optional},
                           {"tasks", Presence::Defaulted, "todos"},
                           {"parent_id", Presence::Optional}},
                          {},
                          true};
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: data.id = json::read_string(v); break;
      case 1: data.config = session_config_from_json(v); break;
      case 2: data.state = session_state_from_json(v); break;
      // The whole array goes to one reader, unlike `cost_records` and `tasks`, which are read
      // element by element through `read_list`.
      case 3: data.messages = read_history(v); break;
      case 4: data.context_usage = context_usage_from_json(v); break;
      case 5: data.total_usage = read_token_usage(v); break;
      case 6: data.total_cost = json::read_f64(v); break;
      case 7: data.model_name = json::read_optional<std::string>(&v, json::read_string); break;
      case 8: data.cost_records = json::read_list(v, llm_cost_record_from_json); break;
      case 9: data.tool_names = json::read_string_list(v); break;
      case 10: data.thinking_enabled = json::read_bool(v); break;
      case 11: data.thinking_budget = json::read_optional<uint64_t>(&v, json::read_u64); break;
      // Both times are signed, as in the struct, so they are read with `read_i64` and not with the
      // unsigned reader used for counts.
      case 12: data.created_at = json::read_i64(v); break;
      case 13: data.updated_at = json::read_i64(v); break;
      case 14: data.llm_config = json::read_optional<LlmConfigData>(&v, llm_config_data_from_json); break;
      case 15: data.tasks = json::read_list(v, task_from_json); break;
      case 16: data.parent_id = json::read_optional<std::string>(&v, json::read_string); break;
      default: break;
    }
  });
  return data;
}

// Builds the complete JSON tree in memory before turning it into text, so the history exists twice
// for a moment.
std::string session_data_to_text(const SessionData& data) { return to_pretty_text(ordered(data)); }

// Does not compare the id in the record with where the text came from; `FileSessionStore::load`
// does that after this returns.
SessionData session_data_from_text(std::string_view text) { return json::read_text(text, session_data_from_json); }

}  // namespace uruz
