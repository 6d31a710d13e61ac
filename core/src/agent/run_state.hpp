// The state of one run of the turn loop, owned by the call that runs it.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "agent/loop.hpp"
#include "runtime/join_handle.hpp"

namespace uruz {

struct AgentLoop::Run {
  std::vector<Message> messages;
  std::optional<std::string> session_id;
  std::optional<EventSender> event_tx;
  // The sender the run's tools are given; its events join `event_tx` (none without).
  std::shared_ptr<AgentEventSender> tool_events;
  // The relays carrying the queue's and the tools' events into `event_tx`, and the
  // token that ends them.
  runtime::CancellationToken relay_stop;
  std::vector<runtime::JoinHandle<void>> relays;
  runtime::CancellationToken cancel;
  // The loop's guard rails with the run's session id: what the calls its tools make
  // (the batch tool's inner calls) pass, and what the runs its tools start obey too.
  std::shared_ptr<const ToolCallGuards> tool_guards;
  std::shared_ptr<const InnerCallAuthorizer> inner_call_authorizer;
  // The prompt after the pre_prompt hook: what hooks, memory and providers see.
  std::string prompt;
  std::string base_system_prompt;
  std::string system_prompt;
  uint64_t turn = 0;
  TokenUsage usage;
  size_t tool_calls_count = 0;
  uint32_t continuations = 0;
  uint32_t malformed_in_a_row = 0;
  std::deque<std::string> recent_tools;
  std::optional<LlmResponseMeta> last_meta;

  const std::string& session_text() const {
    static const std::string empty;
    return session_id ? *session_id : empty;
  }
  // Fails the run, handing back the conversation as it stands.
  [[noreturn]] void fail(std::string message) const { throw RunError(std::move(message), messages); }
  void fail_if_cancelled() const {
    if (cancel.is_cancelled()) fail("Operation cancelled by user");
  }
};

// The relay of one call's output chunks into the run's channel. `finish` waits
// until every chunk the tool sent has been passed on, so its deltas come before its
// tool_end; dropped unfinished, the relay still passes on what was sent and ends.
struct AgentLoop::ToolOutputRelay {
  runtime::CancellationToken stop;
  std::optional<runtime::JoinHandle<void>> task;

  ToolOutputRelay() = default;
  ToolOutputRelay(const ToolOutputRelay&) = delete;
  ToolOutputRelay& operator=(const ToolOutputRelay&) = delete;
  ~ToolOutputRelay() { stop.cancel(); }

  asio::awaitable<void> finish() {
    stop.cancel();
    if (task) co_await task->join();
    task.reset();
  }
};

inline constexpr size_t kRecentToolsKept = 8;

}  // namespace uruz
