#include "hooks/events.hpp"

#include <array>

namespace uruz {
namespace {

constexpr std::array<std::string_view, 11> kEventNames = {
    "pre_tool_use", "post_tool_use", "generate_start", "generate_end",  "session_start", "session_end",
    "skill_load",   "skill_unload",  "pre_prompt",     "post_response", "on_error"};
constexpr std::array<std::string_view, 11> kEventDebug = {
    "PreToolUse", "PostToolUse", "GenerateStart", "GenerateEnd",  "SessionStart", "SessionEnd",
    "SkillLoad",  "SkillUnload", "PrePrompt",     "PostResponse", "OnError"};
constexpr std::array<std::string_view, 5> kErrorNames = {"tool_failure", "llm_failure", "permission_denied", "timeout",
                                                         "other"};
constexpr std::array<std::string_view, 5> kErrorDebug = {"ToolFailure", "LlmFailure", "PermissionDenied", "Timeout",
                                                         "Other"};

const std::string kNoSession;

OrderedJson text_or_null(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

OrderedJson usage_json(const TokenUsageInfo& usage) {
  OrderedJson out = OrderedJson::object();
  out["prompt_tokens"] = usage.prompt_tokens;
  out["completion_tokens"] = usage.completion_tokens;
  out["total_tokens"] = usage.total_tokens;
  return out;
}

OrderedJson payload_json(const PreToolUseEvent& e) {
  OrderedJson out = OrderedJson::object();
  out["session_id"] = e.session_id;
  out["tool"] = e.tool;
  out["args"] = to_ordered(e.args);
  out["working_directory"] = e.working_directory;
  out["recent_tools"] = e.recent_tools;
  return out;
}

OrderedJson payload_json(const PostToolUseEvent& e) {
  OrderedJson result = OrderedJson::object();
  result["success"] = e.result.success;
  result["output"] = e.result.output;
  result["exit_code"] = e.result.exit_code ? OrderedJson(*e.result.exit_code) : OrderedJson(nullptr);
  result["duration_ms"] = e.result.duration_ms;
  OrderedJson out = OrderedJson::object();
  out["session_id"] = e.session_id;
  out["tool"] = e.tool;
  out["args"] = to_ordered(e.args);
  out["result"] = std::move(result);
  return out;
}

OrderedJson payload_json(const GenerateStartEvent& e) {
  OrderedJson out = OrderedJson::object();
  out["session_id"] = e.session_id;
  out["prompt"] = e.prompt;
  out["system_prompt"] = text_or_null(e.system_prompt);
  out["model_provider"] = e.model_provider;
  out["model_name"] = e.model_name;
  out["available_tools"] = e.available_tools;
  return out;
}

OrderedJson payload_json(const GenerateEndEvent& e) {
  OrderedJson calls = OrderedJson::array();
  for (const auto& call : e.tool_calls) {
    OrderedJson item = OrderedJson::object();
    item["name"] = call.name;
    item["args"] = to_ordered(call.args);
    calls.push_back(std::move(item));
  }
  OrderedJson out = OrderedJson::object();
  out["session_id"] = e.session_id;
  out["prompt"] = e.prompt;
  out["response_text"] = e.response_text;
  out["tool_calls"] = std::move(calls);
  out["usage"] = usage_json(e.usage);
  out["duration_ms"] = e.duration_ms;
  return out;
}

OrderedJson payload_json(const SessionStartEvent& e) {
  OrderedJson out = OrderedJson::object();
  out["session_id"] = e.session_id;
  out["system_prompt"] = text_or_null(e.system_prompt);
  out["model_provider"] = e.model_provider;
  out["model_name"] = e.model_name;
  return out;
}

OrderedJson payload_json(const SessionEndEvent& e) {
  OrderedJson out = OrderedJson::object();
  out["session_id"] = e.session_id;
  out["total_tokens"] = e.total_tokens;
  out["total_tool_calls"] = e.total_tool_calls;
  out["duration_ms"] = e.duration_ms;
  return out;
}

OrderedJson payload_json(const SkillLoadEvent& e) {
  OrderedJson out = OrderedJson::object();
  out["skill_name"] = e.skill_name;
  out["tool_names"] = e.tool_names;
  out["version"] = text_or_null(e.version);
  out["description"] = text_or_null(e.description);
  out["loaded_at"] = e.loaded_at;
  return out;
}

OrderedJson payload_json(const SkillUnloadEvent& e) {
  OrderedJson out = OrderedJson::object();
  out["skill_name"] = e.skill_name;
  out["tool_names"] = e.tool_names;
  out["duration_ms"] = e.duration_ms;
  return out;
}

OrderedJson payload_json(const PrePromptEvent& e) {
  OrderedJson out = OrderedJson::object();
  out["session_id"] = e.session_id;
  out["prompt"] = e.prompt;
  out["system_prompt"] = text_or_null(e.system_prompt);
  out["message_count"] = e.message_count;
  return out;
}

OrderedJson payload_json(const PostResponseEvent& e) {
  OrderedJson out = OrderedJson::object();
  out["session_id"] = e.session_id;
  out["response_text"] = e.response_text;
  out["tool_calls_count"] = e.tool_calls_count;
  out["usage"] = usage_json(e.usage);
  out["duration_ms"] = e.duration_ms;
  return out;
}

OrderedJson payload_json(const OnErrorEvent& e) {
  OrderedJson out = OrderedJson::object();
  out["session_id"] = e.session_id;
  out["error_type"] = error_type_name(e.error_type);
  out["error_message"] = e.error_message;
  out["context"] = to_ordered(e.context);
  return out;
}

}  // namespace

std::string_view hook_event_type_name(HookEventType type) { return kEventNames.at(static_cast<size_t>(type)); }
std::string_view hook_event_type_debug(HookEventType type) { return kEventDebug.at(static_cast<size_t>(type)); }
std::string_view error_type_name(ErrorType type) { return kErrorNames.at(static_cast<size_t>(type)); }
std::string_view error_type_debug(ErrorType type) { return kErrorDebug.at(static_cast<size_t>(type)); }

const std::string& HookEvent::session_id() const {
  return std::visit(
      [](const auto& e) -> const std::string& {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, SkillLoadEvent> || std::is_same_v<E, SkillUnloadEvent>) {
          return kNoSession;
        } else {
          return e.session_id;
        }
      },
      payload);
}

std::string* HookEvent::mutable_session_id() {
  return std::visit(
      [](auto& e) -> std::string* {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, SkillLoadEvent> || std::is_same_v<E, SkillUnloadEvent>) {
          return nullptr;
        } else {
          return &e.session_id;
        }
      },
      payload);
}

const std::string* HookEvent::tool_name() const {
  if (auto* e = std::get_if<PreToolUseEvent>(&payload)) return &e->tool;
  if (auto* e = std::get_if<PostToolUseEvent>(&payload)) return &e->tool;
  return nullptr;
}

const Json* HookEvent::tool_args() const {
  if (auto* e = std::get_if<PreToolUseEvent>(&payload)) return &e->args;
  if (auto* e = std::get_if<PostToolUseEvent>(&payload)) return &e->args;
  return nullptr;
}

const std::string* HookEvent::skill_name() const {
  if (auto* e = std::get_if<SkillLoadEvent>(&payload)) return &e->skill_name;
  if (auto* e = std::get_if<SkillUnloadEvent>(&payload)) return &e->skill_name;
  return nullptr;
}

void to_json(OrderedJson& out, const HookEvent& event) {
  out = OrderedJson::object();
  out["event_type"] = hook_event_type_name(event.event_type());
  out["payload"] = std::visit([](const auto& e) { return payload_json(e); }, event.payload);
}

}  // namespace uruz
