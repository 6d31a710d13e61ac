// What a session learns from the events of its running prompts: the table of tools
// running right now (for side questions) and the token usage of each model call
// (for the session's totals). Every prompt road reads its run's event channel in
// one forwarding task, which applies each event here and, for streamed prompts,
// passes it on to the caller. The table is shared by the session and the
// forwarding tasks; any task may use it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/event.hpp"
#include "runtime/async_lock.hpp"
#include "runtime/channel.hpp"
#include "session/usage_totals.hpp"

namespace uruz {

namespace asio = boost::asio;

// Capacity of a prompt's event channels (the run's and the caller's).
inline constexpr size_t kPromptEventCapacity = 256;

// One tool that a run has started and not yet finished.
struct RunningTool {
  std::string tool_name;
  // Milliseconds since the Unix epoch when its "tool_start" was applied.
  uint64_t started_ms = 0;
  // The prompt run that started it.
  uint64_t run = 0;
};

// Running tools by tool call id, behind an asynchronous reader-writer lock.
class RuntimeTracking {
 public:
  // Whether `apply` would change the table for this event.
  static bool concerns(const AgentEvent& event);

  // A number for a new prompt run, unique within this table.
  uint64_t next_run() { return ++runs_; }

  // "tool_start" enters (or replaces) the call's entry for `run`; "tool_end",
  // "confirmation_required", "confirmation_received", "confirmation_timeout" and
  // "permission_denied" remove it. Other kinds change nothing and take no lock.
  asio::awaitable<void> apply(const AgentEvent& event, uint64_t run);
  // Removes the entries that `run` made.
  asio::awaitable<void> clear_run(uint64_t run);
  // Removes every entry.
  asio::awaitable<void> clear();
  // A copy of the table.
  asio::awaitable<std::map<std::string, RunningTool>> snapshot();

 private:
  runtime::AsyncRwLock lock_;
  std::map<std::string, RunningTool> entries_;  // guarded by lock_
  std::atomic<uint64_t> runs_{0};
};

// What a forwarding task saw of its run.
struct ForwardSummary {
  // Whether the run compacted its conversation (its messages then no longer start
  // with the conversation it was given).
  bool compacted = false;
};

// Reads `events` until every sender is gone: applies each event to `tracking`
// under `run`, adds the usage of each "turn_end" to `totals` (priced at `price`, the
// prices of the run's model, when known), and passes the event on to `caller` while
// the caller's receiver is there. A caller that goes away does not stop the reading.
asio::awaitable<ForwardSummary> forward_run_events(runtime::Receiver<AgentEvent> events,
                                                   std::shared_ptr<RuntimeTracking> tracking, uint64_t run,
                                                   std::shared_ptr<UsageTotals> totals, std::optional<ModelPrice> price,
                                                   std::optional<runtime::Sender<AgentEvent>> caller);

}  // namespace uruz
