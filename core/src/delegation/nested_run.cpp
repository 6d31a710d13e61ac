/*
 * Runs an agent loop in a task of its own and carries its end back to the waiting call over a
 * one-shot channel. run_nested owns the cancellation token and gives the task a copy, so the wait
 * and the run are tied together by that token and the channel alone. The other functions prepare
 * such a run from the caller's guard rails: the depth check is meant to come before the loop is
 * built, and the hook wrapper adds session ids to each event before passing it to the caller's
 * hooks.
 */
#include "delegation/nested_run.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agent/tool_admission.hpp"
#include "error.hpp"
#include "hooks/engine.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace uruz {

namespace {

// Takes its arguments by value, because the spawned task can outlive the frame of run_nested.
// Every exception is turned into an outcome, so the receiver gets an answer for a failed run as
// well.
asio::awaitable<void> run_to_end(std::shared_ptr<AgentLoop> loop, std::string prompt,
                                 std::optional<std::string> session_id, std::optional<EventSender> event_tx,
                                 runtime::CancellationToken cancel, runtime::OneshotSender<NestedRunOutcome> done) {
  NestedRunOutcome outcome;
  try {
    auto run = loop->execute_with_session({}, std::move(prompt), std::move(session_id), std::move(event_tx),
                                          std::move(cancel));
    outcome.result = co_await std::move(run);
  } catch (...) {
    outcome.error = std::current_exception();
  }
  done.send(std::move(outcome));
}

// The calling run's hooks, seen from a run it started.
class NestedRunHooks final : public HookExecutor {
 public:
  NestedRunHooks(std::shared_ptr<HookExecutor> hooks, std::vector<std::string> sessions)
      : hooks_(std::move(hooks)), sessions_(std::move(sessions)) {}

  std::string debug_text() const override { return hooks_->debug_text(); }

  asio::awaitable<HookResult> fire(HookEvent event) override {
    // Null for an event that has no session id field; all the ids then go into enclosing_sessions.
    // With sessions {"b", "a"}, an event with an empty id becomes "b" enclosed by "a", and an
    // event of "c" is enclosed by "b" and "a".
    std::string* own = event.mutable_session_id();
    if (own && own->empty() && !sessions_.empty()) *own = sessions_.front();
    auto& around = event.enclosing_sessions;
    // hooks_ may itself be a NestedRunHooks when runs nest twice, so an event can pass through
    // here more than once; the search keeps each id from being added again.
    for (const auto& id : sessions_)
      if ((!own || id != *own) && std::find(around.begin(), around.end(), id) == around.end()) around.push_back(id);
    co_return co_await hooks_->fire(std::move(event));
  }

 private:
  const std::shared_ptr<HookExecutor> hooks_;
  const std::vector<std::string> sessions_;
};

// Cancels the run when the waiting call leaves, however it leaves.
struct CancelOnExit {
  runtime::CancellationToken token;
  ~CancelOnExit() { token.cancel(); }
};

}  // namespace

std::shared_ptr<HookExecutor> nested_run_hooks(const std::shared_ptr<const ToolCallGuards>& caller) {
  if (!caller || !caller->hooks) return nullptr;
  return std::make_shared<NestedRunHooks>(caller->hooks, caller->session_chain());
}

void check_nesting_depth(const std::shared_ptr<const ToolCallGuards>& caller) {
  // Every nested run is given the guard rails of the run that started it as its
  // enclosing ones, so their chain is as long as the calling run is deep.
  size_t depth = 0;
  // Counts links, not runs: no caller, or a caller with nothing enclosing it, gives 0. With the
  // limit at 2, calls from depth 0 and 1 pass and a call from depth 2 throws.
  for (const ToolCallGuards* run = caller.get(); run && run->enclosing; run = run->enclosing.get()) ++depth;
  if (depth < kMaxNestingDepth) return;
  throw Error(fmt::format(
      "Nested run limit reached: runs started by Skill, task, parallel_task and run_team nest at most {} levels "
      "deep, and this call comes from a run {} levels deep. Do the work here instead of delegating it.",
      kMaxNestingDepth, depth));
}

std::string NestedRunOutcome::error_text() const { return error ? exception_text(error) : std::string(); }

asio::awaitable<NestedRunOutcome> run_nested(std::shared_ptr<AgentLoop> loop, std::string prompt,
                                             std::optional<std::string> session_id,
                                             std::optional<EventSender> event_tx) {
  runtime::CancellationToken cancel;
  // Lives in the coroutine frame, so destroying the frame during the wait cancels too. After a
  // normal end the cancel comes too late to matter, as the outcome has already been received.
  CancelOnExit stop{cancel};
  auto [done_tx, done_rx] = runtime::oneshot<NestedRunOutcome>();
  auto run = run_to_end(std::move(loop), std::move(prompt), std::move(session_id), std::move(event_tx), cancel,
                        std::move(done_tx));
  runtime::spawn(std::move(run));
  std::optional<NestedRunOutcome> outcome = co_await done_rx.recv();
  // The channel can close with nothing sent, for example when the task is destroyed before it
  // reaches its send. That becomes an error, so callers can rely on either result or error being
  // set.
  if (!outcome) {
    NestedRunOutcome lost;
    lost.error = std::make_exception_ptr(Error("the run ended without an outcome"));
    co_return lost;
  }
  co_return std::move(*outcome);
}

}  // namespace uruz
