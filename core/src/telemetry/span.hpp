// Tracing spans, as far as the model clients and the tool executor need them: a
// span is a named record with a fixed set of declared fields; values can be
// recorded only under declared fields, anything else is dropped. One span at a
// time is "current" on each thread, made so by a `SpanScope`; `record_llm_usage`
// and `record_tool_result` write into it and do nothing without one.
//
// The current span is per thread: a coroutine that enters a scope must not
// suspend while the scope is open, or the record may land on another task's span.
// Spans may be shared between threads; recording is locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace uruz::telemetry {

class Span {
 public:
  Span(std::string name, std::vector<std::string> declared_fields);

  const std::string& name() const { return name_; }
  bool declares(std::string_view field) const;

  // Sets the field when the span declares it; returns whether it was recorded.
  bool record(std::string_view field, Json value);
  // The recorded value, or nullopt when nothing was recorded under `field`.
  std::optional<Json> value(std::string_view field) const;
  // Every recorded field and value, keys sorted.
  Json values() const;

 private:
  std::string name_;
  std::vector<std::string> declared_;
  mutable std::mutex mutex_;
  Json values_ = Json::object();
};

// The span current on this thread, or null.
std::shared_ptr<Span> current_span();

// Makes `span` current on this thread until the scope ends, then restores the one
// before. Scopes nest.
class SpanScope {
 public:
  explicit SpanScope(std::shared_ptr<Span> span);
  ~SpanScope();
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

 private:
  std::shared_ptr<Span> previous_;
};

// The span fields of a model call.
inline constexpr std::string_view kLlmPromptTokens = "qox.llm.prompt_tokens";
inline constexpr std::string_view kLlmCompletionTokens = "qox.llm.completion_tokens";
inline constexpr std::string_view kLlmTotalTokens = "qox.llm.total_tokens";
inline constexpr std::string_view kLlmStopReason = "qox.llm.stop_reason";
// The span fields of a tool call.
inline constexpr std::string_view kToolExitCode = "qox.tool.exit_code";
inline constexpr std::string_view kToolSuccess = "qox.tool.success";
inline constexpr std::string_view kToolDurationMs = "qox.tool.duration_ms";

// Records the token counts, and the stop reason when given, on the current span.
void record_llm_usage(uint64_t prompt_tokens, uint64_t completion_tokens, uint64_t total_tokens,
                      std::optional<std::string> stop_reason);

// Records the exit code, success (exit code 0) and the elapsed whole milliseconds
// on the current span.
void record_tool_result(int32_t exit_code, std::chrono::nanoseconds elapsed);

}  // namespace uruz::telemetry
