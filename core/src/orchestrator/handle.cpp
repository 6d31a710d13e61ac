/*
 * Lets callers watch, steer and await a sub-agent through cells and channels shared with its task.
 * Events go through the log, which sends them live and keeps a bounded history; a stream first
 * hands out its copy of that history and then reads the channel. Control signals travel the other
 * way over a channel of their own. Waiting works by polling the state cell, not by joining the
 * task.
 */
#include "orchestrator/handle.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "runtime/time.hpp"
#include "utc_time.hpp"

namespace uruz {

namespace {

CodeError handle_error(std::string text) { return CodeError::internal(Error(std::move(text))); }

}  // namespace

void SubAgentEventLog::record(OrchestratorEvent event) {
  std::lock_guard lock(mutex_);
  // The channel gets a copy, because the next step moves the event into the history.
  sender_.send(event);
  events_.push_back(std::move(event));
  while (events_.size() > kSubAgentHistoryLimit) events_.pop_front();
}

SubAgentEventStream SubAgentEventLog::subscribe(std::string id) const {
  std::lock_guard lock(mutex_);
  // With events 1 to 3 recorded, the stream buffers those three and its receiver starts at event
  // 4. Later trimming of the log does not touch the stream's copy.
  return SubAgentEventStream(events_, std::move(id), sender_.subscribe());
}

std::deque<OrchestratorEvent> SubAgentEventLog::history() const {
  std::lock_guard lock(mutex_);
  return events_;
}

SubAgentEventStream::SubAgentEventStream(std::deque<OrchestratorEvent> buffered, std::string id,
                                         runtime::BroadcastReceiver<OrchestratorEvent> receiver)
    : buffered_(std::move(buffered)), id_(std::move(id)), receiver_(std::move(receiver)) {}

asio::awaitable<std::optional<OrchestratorEvent>> SubAgentEventStream::recv() {
  // The buffer goes first because whatever the receiver holds was sent after that copy was taken,
  // so order is kept.
  if (!buffered_.empty()) {
    OrchestratorEvent event = std::move(buffered_.front());
    buffered_.pop_front();
    co_return event;
  }
  for (;;) {
    auto item = co_await receiver_.recv();
    if (item.is_closed()) co_return std::nullopt;
    // A lag report carries no value and fails the first test, so the loop simply reads on.
    if (item.is_value() && item.value->id() == id_) co_return std::move(*item.value);
  }
}

SubAgentHandle::SubAgentHandle(SubAgentConfig config, std::string id, runtime::Sender<ControlSignal> control,
                               std::shared_ptr<SubAgentEventLog> events, std::shared_ptr<SubAgentStateCell> state,
                               std::shared_ptr<SubAgentActivityCell> activity,
                               std::shared_ptr<runtime::JoinHandle<SubAgentOutcome>> task)
    : config(std::move(config)),
      id(std::move(id)),
      created_at(unix_now_ms()),
      control_(std::move(control)),
      events_(std::move(events)),
      state_(std::move(state)),
      activity_(std::move(activity)),
      task_(std::move(task)) {}

SubAgentState SubAgentHandle::state() const { return state_->get(); }

asio::awaitable<SubAgentState> SubAgentHandle::state_async() const { co_return state_->get(); }

asio::awaitable<SubAgentActivity> SubAgentHandle::activity() const { co_return activity_->get(); }

SubAgentActivity SubAgentHandle::activity_now() const { return activity_->get(); }

SubAgentEventStream SubAgentHandle::events() const { return events_->subscribe(id); }

asio::awaitable<void> SubAgentHandle::send_control(ControlSignal signal) const {
  // A copy of the sender: the wait for room may outlast this handle.
  auto control = control_;
  if (!co_await control.send_unless_closed(std::move(signal)))
    throw handle_error("Failed to send control signal: channel closed");
}

asio::awaitable<void> SubAgentHandle::pause() const {
  auto send = send_control(ControlSignal::pause());
  co_await std::move(send);
}

asio::awaitable<void> SubAgentHandle::resume() const {
  auto send = send_control(ControlSignal::resume());
  co_await std::move(send);
}

asio::awaitable<void> SubAgentHandle::cancel() const {
  auto send = send_control(ControlSignal::cancel());
  co_await std::move(send);
}

asio::awaitable<std::string> SubAgentHandle::wait() const {
  // The coroutine holds its own share of the state cell, so it can go on polling after the handle
  // is destroyed.
  auto state = state_;
  for (;;) {
    // One copy serves all the tests below, so they judge the same state even if the task replaces
    // it meanwhile.
    SubAgentState now = state->get();
    if (const auto* done = std::get_if<SubAgentState::Completed>(&now.value)) co_return done->output;
    if (now.is<SubAgentState::Cancelled>()) throw handle_error("SubAgent was cancelled");
    if (const auto* failed = std::get_if<SubAgentState::Error>(&now.value))
      throw handle_error(fmt::format("SubAgent error: {}", failed->message));
    // The end is noticed at the next poll: a run that ends 250 ms into the wait is seen at about
    // 300 ms.
    co_await runtime::sleep(std::chrono::milliseconds(100));
  }
}

}  // namespace uruz
