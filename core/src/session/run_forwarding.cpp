#include "session/run_forwarding.hpp"

#include <chrono>

#include "llm/response.hpp"
#include "session/usage_totals.hpp"

namespace uruz {

namespace {

// The call id an event removes from the table, or none.
std::optional<std::string> removed_id(const AgentEvent& event) {
  switch (event.kind()) {
    case AgentEvent::Kind::ToolEnd:
      return event.text_field("id");
    case AgentEvent::Kind::ConfirmationRequired:
    case AgentEvent::Kind::ConfirmationReceived:
    case AgentEvent::Kind::ConfirmationTimeout:
    case AgentEvent::Kind::PermissionDenied:
      return event.text_field("tool_id");
    default:
      return std::nullopt;
  }
}

uint64_t count_field(const Json& usage, const char* key) {
  auto it = usage.find(key);
  return it != usage.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

std::optional<uint64_t> optional_count(const Json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

TokenUsage usage_of(const AgentEvent& event) {
  TokenUsage usage;
  auto it = event.fields().find("usage");
  if (it == event.fields().end() || !it->is_object()) return usage;
  usage.prompt_tokens = count_field(*it, "prompt_tokens");
  usage.completion_tokens = count_field(*it, "completion_tokens");
  usage.total_tokens = count_field(*it, "total_tokens");
  usage.cache_read_tokens = optional_count(*it, "cache_read_tokens");
  usage.cache_write_tokens = optional_count(*it, "cache_write_tokens");
  return usage;
}

}  // namespace

uint64_t unix_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

asio::awaitable<void> RuntimeTracking::apply(const AgentEvent& event, uint64_t run) {
  if (event.kind() == AgentEvent::Kind::ToolStart) {
    std::string id = event.text_field("id");
    std::string name = event.text_field("name");
    auto guard = co_await lock_.write();
    entries_[id] = RunningTool{std::move(name), unix_now_ms(), run};
    co_return;
  }
  auto id = removed_id(event);
  if (!id) co_return;
  auto guard = co_await lock_.write();
  entries_.erase(*id);
}

asio::awaitable<void> RuntimeTracking::clear_run(uint64_t run) {
  auto guard = co_await lock_.write();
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
                                                   std::shared_ptr<UsageTotals> totals,
                                                   std::optional<ModelPrice> price,
                                                   std::optional<runtime::Sender<AgentEvent>> caller) {
  ForwardSummary summary;
  while (auto event = co_await events.recv()) {
    co_await tracking->apply(*event, run);
    if (event->kind() == AgentEvent::Kind::TurnEnd && totals) totals->add(usage_of(*event), price);
    if (event->kind() == AgentEvent::Kind::ContextCompacted) summary.compacted = true;
    if (!caller) continue;
    try {
      co_await caller->send(std::move(*event));
    } catch (const runtime::ChannelClosed&) {
      caller.reset();
    }
  }
  co_return summary;
}

}  // namespace uruz
