/*
 * Drains a run's event channel in batches, keeping the running-tool table and usage totals current
 * before each batch goes on to the caller. Table changes take the write lock and snapshots the
 * read lock, so a reader sees no half-made change. Entries still present when the channel ends
 * stay until clear_run, clear or a later event for their id removes them.
 */
#include "session/run_forwarding.hpp"

#include "llm/response.hpp"
#include "session/usage_totals.hpp"
#include "utc_time.hpp"

namespace uruz {

namespace {

// The call id an event removes from the table, or none.
std::optional<std::string> removed_id(const AgentEvent& event) {
  const auto& p = event.payload;
  if (auto* e = std::get_if<ToolEndEvent>(&p)) return e->id;
  if (auto* e = std::get_if<ConfirmationRequiredEvent>(&p)) return e->tool_id;
  if (auto* e = std::get_if<ConfirmationReceivedEvent>(&p)) return e->tool_id;
  if (auto* e = std::get_if<ConfirmationTimeoutEvent>(&p)) return e->tool_id;
  if (auto* e = std::get_if<PermissionDeniedEvent>(&p)) return e->tool_id;
  return std::nullopt;
}

}  // namespace

bool RuntimeTracking::concerns(const AgentEvent& event) {
  // Shares removed_id with apply, so the filter and the update agree on which events matter.
  return std::holds_alternative<ToolStartEvent>(event.payload) || removed_id(event).has_value();
}

asio::awaitable<void> RuntimeTracking::apply(const AgentEvent& event, uint64_t run) {
  if (auto* start = std::get_if<ToolStartEvent>(&event.payload)) {
    // Copied before waiting for the lock, so the event is not read again after the coroutine
    // suspends.
    std::string id = start->id;
    std::string name = start->name;
    auto guard = co_await lock_.write();
    entries_[id] = RunningTool{std::move(name), unix_now_ms(), run};
    co_return;
  }
  auto id = removed_id(event);
  if (!id) co_return;
  auto guard = co_await lock_.write();
  // Erases by call id whichever run made the entry; an id that is not in the table changes
  // nothing.
  entries_.erase(*id);
}

asio::awaitable<void> RuntimeTracking::clear_run(uint64_t run) {
  auto guard = co_await lock_.write();
  // An entry that another run has since replaced under the same id carries that run's number and
  // stays.
  std::erase_if(entries_, [run](const auto& entry) { return entry.second.run == run; });
}

asio::awaitable<void> RuntimeTracking::clear() {
  auto guard = co_await lock_.write();
  entries_.clear();
}

asio::awaitable<std::map<std::string, RunningTool>> RuntimeTracking::snapshot() {
  auto guard = co_await lock_.read();
  co_return entries_;
}

asio::awaitable<ForwardSummary> forward_run_events(runtime::Receiver<AgentEvent> events,
                                                   std::shared_ptr<RuntimeTracking> tracking, uint64_t run,
                                                   std::shared_ptr<UsageTotals> totals, std::optional<ModelPrice> price,
                                                   std::optional<runtime::Sender<AgentEvent>> caller) {
  ForwardSummary summary;
  // Whatever the run has buffered is taken, applied and passed on in one go.
  while (true) {
    std::vector<AgentEvent> batch = co_await events.recv_many(kPromptEventCapacity);
    // An empty batch is the end of the channel and the loop's only exit.
    if (batch.empty()) break;
    for (const AgentEvent& event : batch) {
      if (RuntimeTracking::concerns(event)) co_await tracking->apply(event, run);
      auto* turn_end = std::get_if<TurnEndEvent>(&event.payload);
      if (turn_end && totals) totals->add(turn_end->usage, price);
      if (std::holds_alternative<ContextCompactedEvent>(event.payload)) summary.compacted = true;
    }
    // The batch is moved only after the loop above has read its events. Once a send reports the
    // caller closed, resetting the sender skips later sends while tracking and totals carry on.
    if (caller && !co_await caller->send_many_unless_closed(std::move(batch))) caller.reset();
  }
  co_return summary;
}

}  // namespace uruz
