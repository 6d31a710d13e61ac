// One sub-agent as its callers see it. `SubAgentHandle` shares the sub-agent's
// state, activity, event history and channels with the sub-agent's task and with
// every other copy of the handle; each copy has its own configuration and id.
// `SubAgentEventStream` is one subscription to a sub-agent's events: the history
// as it stood, then what is sent after. Handles may be used from any thread; one
// task reads a stream at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "orchestrator/config.hpp"
#include "orchestrator/control.hpp"
#include "orchestrator/events.hpp"
#include "orchestrator/state.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/join_handle.hpp"

namespace uruz {

// The most events a sub-agent's history keeps; older ones are dropped first.
inline constexpr size_t kSubAgentHistoryLimit = 1024;

// A value that tasks share and replace whole. The lock is held only while the
// value is copied or replaced, never across a wait.
template <class T>
class SharedCell {
 public:
  explicit SharedCell(T value) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Stores `value` and gives the value it replaced.
  T replace(T value) {
    std::lock_guard lock(mutex_);
    std::swap(value_, value);
    return value;
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

using SubAgentStateCell = SharedCell<SubAgentState>;
using SubAgentActivityCell = SharedCell<SubAgentActivity>;
using OrchestratorEventSender = runtime::BroadcastSender<OrchestratorEvent>;

// What a run of a sub-agent ends with: its result text, or its error.
using SubAgentOutcome = std::variant<std::string, CodeError>;

class SubAgentEventStream;

// The events a sub-agent has sent, newest last, and its own event channel. An event
// is recorded and sent under one lock, and a stream subscribes and copies under the
// same lock, so every stream sees each event exactly once.
class SubAgentEventLog {
 public:
  explicit SubAgentEventLog(OrchestratorEventSender sender) : sender_(std::move(sender)) {}
  // Sends `event` on the sub-agent's channel and appends it, keeping the newest
  // kSubAgentHistoryLimit.
  void record(OrchestratorEvent event);
  // A stream with a copy of the history and a receiver for what comes after.
  SubAgentEventStream subscribe(std::string id) const;
  // A copy of the history, oldest first.
  std::deque<OrchestratorEvent> history() const;
  const OrchestratorEventSender& sender() const { return sender_; }

 private:
  mutable std::mutex mutex_;
  std::deque<OrchestratorEvent> events_;
  OrchestratorEventSender sender_;
};

class SubAgentEventStream {
 public:
  SubAgentEventStream(std::deque<OrchestratorEvent> buffered, std::string id,
                      runtime::BroadcastReceiver<OrchestratorEvent> receiver);

  // The oldest buffered event, else the next event of this sub-agent from the
  // channel (events of other ids and losses of a lagging receiver are passed
  // over); none once the channel is closed. Callers bound the wait with a time-out.
  asio::awaitable<std::optional<OrchestratorEvent>> recv();

  const std::string& id() const { return id_; }

 private:
  std::deque<OrchestratorEvent> buffered_;
  std::string id_;
  runtime::BroadcastReceiver<OrchestratorEvent> receiver_;
};

class SubAgentHandle {
 public:
  // An empty handle, to be assigned; only a handle made by a spawn may be used.
  SubAgentHandle() = default;
  SubAgentHandle(SubAgentConfig config, std::string id, runtime::Sender<ControlSignal> control,
                 std::shared_ptr<SubAgentEventLog> events, std::shared_ptr<SubAgentStateCell> state,
                 std::shared_ptr<SubAgentActivityCell> activity,
                 std::shared_ptr<runtime::JoinHandle<SubAgentOutcome>> task);

  // The current state, copied under a short lock.
  SubAgentState state() const;
  asio::awaitable<SubAgentState> state_async() const;
  asio::awaitable<SubAgentActivity> activity() const;
  // The current activity, copied under a short lock.
  SubAgentActivity activity_now() const;
  // A new subscription: the history so far, then every later event, each once.
  SubAgentEventStream events() const;

  // Waits for room on the control channel. Throws CodeError "Failed to send control
  // signal: channel closed" once the sub-agent's run has ended.
  asio::awaitable<void> send_control(ControlSignal signal) const;
  asio::awaitable<void> pause() const;
  asio::awaitable<void> resume() const;
  asio::awaitable<void> cancel() const;
  // Polls every 100 ms until the run ends: the output of a completed run (whatever
  // its success), else CodeError "SubAgent was cancelled" or "SubAgent error: {}".
  asio::awaitable<std::string> wait() const;

  SubAgentConfig config;
  std::string id;
  uint64_t created_at = 0;  // Unix milliseconds when the handle was made

 private:
  runtime::Sender<ControlSignal> control_;
  std::shared_ptr<SubAgentEventLog> events_;
  std::shared_ptr<SubAgentStateCell> state_;
  std::shared_ptr<SubAgentActivityCell> activity_;
  // Kept so the outcome stays with the handle; nothing waits for it.
  std::shared_ptr<runtime::JoinHandle<SubAgentOutcome>> task_;
};

}  // namespace uruz
