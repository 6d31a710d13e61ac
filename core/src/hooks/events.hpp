// The events a run hands to its hook executor: one payload record per hook point,
// the JSON form in which hook handlers and external hook servers see them, and the
// values matchers look at. Plain values: safe to copy and send between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"

namespace uruz {

// The eleven hook points, in discriminant order.
enum class HookEventType {
  PreToolUse,
  PostToolUse,
  GenerateStart,
  GenerateEnd,
  SessionStart,
  SessionEnd,
  SkillLoad,
  SkillUnload,
  PrePrompt,
  PostResponse,
  OnError,
};

// "pre_tool_use", "post_tool_use", ...
std::string_view hook_event_type_name(HookEventType type);
// "PreToolUse", "PostToolUse", ...
std::string_view hook_event_type_debug(HookEventType type);

enum class ErrorType { ToolFailure, LlmFailure, PermissionDenied, Timeout, Other };

// "tool_failure", "llm_failure", "permission_denied", "timeout", "other".
std::string_view error_type_name(ErrorType type);
// "ToolFailure", ...
std::string_view error_type_debug(ErrorType type);

// The outcome of a finished tool call as a post_tool_use hook sees it.
struct HookToolResult {
  bool success = false;
  std::string output;
  std::optional<int32_t> exit_code;
  uint64_t duration_ms = 0;
};

struct ToolCallInfo {
  std::string name;
  Json args;
};

// The three counts of a token usage, without its cache counts.
struct TokenUsageInfo {
  uint32_t prompt_tokens = 0;
  uint32_t completion_tokens = 0;
  uint32_t total_tokens = 0;
};

// A file tool's arguments in the spellings the permission checker judges them by:
// the path normalised (relative to the workspace inside it, absolute outside) as
// written and as it reaches a file through links, with the workspace they are
// relative to.
struct JudgedArgs {
  std::vector<Json> spellings;
  std::string workspace;  // canonical
  // The workspace as the session was given it (absolute, its links not followed),
  // by which a host's pattern may name it too; empty when it reads as `workspace`.
  std::string given_workspace;
};

// NOLINTNEXTLINE(bugprone-exception-escape): the JSON member's moves only check invariants
struct PreToolUseEvent {
  std::string session_id;
  std::string tool;
  Json args;
  std::string working_directory;
  std::vector<std::string> recent_tools;
  // The path of a file tool's call in the permission checker's spellings, which
  // path patterns match besides `args`. Not part of the JSON form; none for a tool
  // without a path argument.
  std::shared_ptr<const JudgedArgs> judged_args;
};

// NOLINTNEXTLINE(bugprone-exception-escape): as for PreToolUseEvent
struct PostToolUseEvent {
  std::string session_id;
  std::string tool;
  Json args;
  HookToolResult result;
  // As PreToolUseEvent's.
  std::shared_ptr<const JudgedArgs> judged_args;
};

struct GenerateStartEvent {
  std::string session_id;
  std::string prompt;
  std::optional<std::string> system_prompt;
  std::string model_provider;
  std::string model_name;
  std::vector<std::string> available_tools;
};

struct GenerateEndEvent {
  std::string session_id;
  std::string prompt;
  std::string response_text;
  std::vector<ToolCallInfo> tool_calls;
  TokenUsageInfo usage;
  uint64_t duration_ms = 0;
};

struct SessionStartEvent {
  std::string session_id;
  std::optional<std::string> system_prompt;
  std::string model_provider;
  std::string model_name;
};

struct SessionEndEvent {
  std::string session_id;
  uint32_t total_tokens = 0;
  uint32_t total_tool_calls = 0;
  uint64_t duration_ms = 0;
};

struct SkillLoadEvent {
  std::string skill_name;
  std::vector<std::string> tool_names;
  std::optional<std::string> version;
  std::optional<std::string> description;
  int64_t loaded_at = 0;
};

struct SkillUnloadEvent {
  std::string skill_name;
  std::vector<std::string> tool_names;
  uint64_t duration_ms = 0;
};

struct PrePromptEvent {
  std::string session_id;
  std::string prompt;
  std::optional<std::string> system_prompt;
  uint64_t message_count = 0;
};

struct PostResponseEvent {
  std::string session_id;
  std::string response_text;
  uint64_t tool_calls_count = 0;
  TokenUsageInfo usage;
  uint64_t duration_ms = 0;
};

// NOLINTNEXTLINE(bugprone-exception-escape): as for PreToolUseEvent
struct OnErrorEvent {
  std::string session_id;
  ErrorType error_type = ErrorType::Other;
  std::string error_message;
  Json context;
};

// One event; the position of the payload's alternative is its hook point.
struct HookEvent {
  using Payload =
      std::variant<PreToolUseEvent, PostToolUseEvent, GenerateStartEvent, GenerateEndEvent, SessionStartEvent,
                   SessionEndEvent, SkillLoadEvent, SkillUnloadEvent, PrePromptEvent, PostResponseEvent, OnErrorEvent>;
  HookEvent() = default;
  HookEvent(Payload payload) : payload(std::move(payload)) {}  // implicit: an event is made from its payload

  Payload payload;
  // The session ids of the runs around the run that fired it (for a sub-agent's
  // run: the run that started it, and so on), innermost first; a matcher's session
  // id accepts them too. Not part of the JSON form.
  std::vector<std::string> enclosing_sessions;

  HookEventType event_type() const { return static_cast<HookEventType>(payload.index()); }

  // The payload's session id; empty for the two skill events.
  const std::string& session_id() const;
  // The same, to change; null for the two skill events.
  std::string* mutable_session_id();
  // The tool name and arguments of pre_tool_use and post_tool_use; null otherwise.
  const std::string* tool_name() const;
  const Json* tool_args() const;
  // The skill name of skill_load and skill_unload; null otherwise.
  const std::string* skill_name() const;
};

// {"event_type": ..., "payload": {...}} with the payload's fields in declared order.
void to_json(OrderedJson& out, const HookEvent& event);

}  // namespace uruz
