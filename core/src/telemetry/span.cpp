/*
 * Stores recorded fields on a span and keeps a per-thread pointer to the current one. A SpanScope
 * swaps that pointer on entry and puts the old one back on exit; the two recording functions copy
 * it and write through Span::record, which filters by declared name.
 */
#include "telemetry/span.hpp"

#include <algorithm>

namespace uruz::telemetry {

namespace {
thread_local std::shared_ptr<Span> t_current;
}  // namespace

Span::Span(std::string name, std::vector<std::string> declared_fields)
    : name_(std::move(name)), declared_(std::move(declared_fields)) {}

bool Span::declares(std::string_view field) const {
  return std::find(declared_.begin(), declared_.end(), field) != declared_.end();
}

bool Span::record(std::string_view field, Json value) {
  // Checked before locking: declared_ does not change after construction, and the mutex guards
  // values_.
  if (!declares(field)) return false;
  std::lock_guard lock(mutex_);
  values_[std::string(field)] = std::move(value);
  return true;
}

std::optional<Json> Span::value(std::string_view field) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(std::string(field));
  if (it == values_.end()) return std::nullopt;
  return *it;
}

Json Span::values() const {
  std::lock_guard lock(mutex_);
  return values_;
}

std::shared_ptr<Span> current_span() { return t_current; }

// The old pointer is saved before the body installs the new one, so scopes must close in reverse
// order on the thread that opened them.
SpanScope::SpanScope(std::shared_ptr<Span> span) : previous_(std::move(t_current)) { t_current = std::move(span); }

SpanScope::~SpanScope() { t_current = std::move(previous_); }

void record_llm_usage(uint64_t prompt_tokens, uint64_t completion_tokens, uint64_t total_tokens,
                      std::optional<std::string> stop_reason) {
  auto span = current_span();
  if (!span) return;
  span->record(kLlmPromptTokens, prompt_tokens);
  span->record(kLlmCompletionTokens, completion_tokens);
  span->record(kLlmTotalTokens, total_tokens);
  if (stop_reason) span->record(kLlmStopReason, std::move(*stop_reason));
}

void record_tool_result(int32_t exit_code, std::chrono::nanoseconds elapsed) {
  auto span = current_span();
  if (!span) return;
  // A negative duration would become a huge number in the unsigned casts below.
  if (elapsed.count() < 0) elapsed = std::chrono::nanoseconds(0);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  auto nanos = (elapsed - seconds).count();
  // 1.2345 s splits into 1 s and 234500000 ns, giving 1000 + 234 = 1234.
  uint64_t ms = static_cast<uint64_t>(seconds.count()) * 1000 + static_cast<uint64_t>(nanos) / 1000000;
  span->record(kToolExitCode, exit_code);
  span->record(kToolSuccess, exit_code == 0);
  span->record(kToolDurationMs, ms);
}

}  // namespace uruz::telemetry
