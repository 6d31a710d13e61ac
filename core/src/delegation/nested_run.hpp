// Running an agent loop that a tool call starts (a sub-agent's, a skill's) for as
// long as that call waits for it. The run goes in a task of its own, with its own
// cancellation token; when the calling tool call stops waiting (the run around it
// is cancelled or drops the call), the nested run is cancelled with it.
//
// Nested runs nest only so deep: a session's own run is at depth 0, a run that one
// of its tool calls starts at depth 1, and no run starts one past kMaxNestingDepth,
// so a model that keeps delegating (a skill that calls Skill) ends.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "agent/loop.hpp"

namespace uruz {

inline constexpr size_t kMaxNestingDepth = 2;

class HookExecutor;

// The hooks a nested run fires its hook points at: those of the run that started
// it, `caller`. Each event is told the sessions of the runs around the nested run,
// so a hook scoped to a session sees the hook points of the runs it started; an
// event without a session id of its own (a skill's run has none) takes that of the
// innermost of them. None when the caller has no hooks.
std::shared_ptr<HookExecutor> nested_run_hooks(const std::shared_ptr<const ToolCallGuards>& caller);

// Throws an Error the model is shown when the run whose guard rails are `caller`
// (none: a call from outside any run, depth 0) is too deep to start a nested run.
void check_nesting_depth(const std::shared_ptr<const ToolCallGuards>& caller);

// How a nested run ended: its result, or the error it failed with.
struct NestedRunOutcome {
  std::optional<AgentResult> result;
  std::exception_ptr error;

  // The failure's text ("" for a result).
  std::string error_text() const;
};

// Runs `loop` on an empty history with `prompt` and waits for its end. Leaving
// this wait early (a cancellation of the caller, an exception through it) cancels
// the run, which then ends on its own; its outcome is dropped.
asio::awaitable<NestedRunOutcome> run_nested(std::shared_ptr<AgentLoop> loop, std::string prompt,
                                             std::optional<std::string> session_id,
                                             std::optional<EventSender> event_tx);

}  // namespace uruz
