// The lane engine's command queue: commands submitted to named lanes wait in their
// lane; a scheduler task passes over the lanes every 10 ms and dispatches at most
// one command per pass, from the lane of lowest effective priority that has a
// command waiting, a free slot and a rate-limit permit. Each dispatched attempt runs
// in a task of its own under the lane's time-out (a late attempt is cancelled and
// wound up before its slot is freed), failures are retried with back-off, final
// failures become dead letters, every step is reported as a lane event and the
// submitter hears the outcome on a one-shot channel.
//
// Submissions and passes exclude each other through the lanes lock. One clock
// drives the passes of every started queue of the process (one timer, not one per
// queue, so idle queues cost next to nothing); it holds each queue weakly, drops it
// once it is released, and stops when none is left. Shared by reference count;
// any task.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lane/command.hpp"
#include "lane/dlq.hpp"
#include "lane/event.hpp"
#include "lane/lane.hpp"
#include "runtime/async_lock.hpp"

namespace uruz::lane {

class Storage;

class CommandQueue : public std::enable_shared_from_this<CommandQueue> {
 public:
  // With a dead-letter queue when `dlq_max_size` is given; `storage` is kept for
  // the owner (lanes reach storage through their own reference).
  static std::shared_ptr<CommandQueue> create(EventEmitter events, std::optional<size_t> dlq_max_size = std::nullopt,
                                              std::shared_ptr<Storage> storage = nullptr);

  // Registers `lane` under its id, replacing a lane registered under the same id.
  boost::asio::awaitable<void> register_lane(std::shared_ptr<Lane> lane);

  // Queues `command` in the lane `lane_id`; the receiver carries its final outcome.
  // Throws LaneError ShutdownInProgress or LaneNotFound (nothing stored, queued or
  // emitted then). Once `cancel` is cancelled, a waiting command leaves its lane at
  // once, a running attempt is cancelled and wound up, and a command waiting for a
  // retry is not queued again: its outcome is LaneError::cancelled (unless the
  // attempt succeeded), reported as "queue.command.failed", never retried and never
  // a dead letter.
  boost::asio::awaitable<OutcomeReceiver> submit(std::string lane_id, std::unique_ptr<Command> command,
                                                 std::optional<runtime::CancellationToken> cancel = std::nullopt);

  // Starts the scheduler: a pass every 10 ms from now on. A second call does
  // nothing and gives false.
  bool start_scheduler();
  // One pass of the scheduler: pressure events, then at most one dispatch.
  boost::asio::awaitable<void> schedule_next();
  // The clock's pass: at once when the lanes lock is free, else in a task of its
  // own (one at a time) once the lock is.
  void run_pass();

  // Each registered lane's figures, keyed by lane id.
  boost::asio::awaitable<std::map<std::string, LaneStatus>> status();

  bool is_shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }
  const std::shared_ptr<DeadLetterQueue>& dead_letters() const { return dlq_; }
  const std::shared_ptr<Storage>& storage() const { return storage_; }
  const EventEmitter& events() const { return events_; }

  // Started queues of the process whose scheduler still runs.
  static size_t running_schedulers();

 private:
  // Under the lanes lock.
  void pass_locked();

  CommandQueue(EventEmitter events, std::shared_ptr<DeadLetterQueue> dlq, std::shared_ptr<Storage> storage)
      : events_(std::move(events)), dlq_(std::move(dlq)), storage_(std::move(storage)) {}

  EventEmitter events_;
  const std::shared_ptr<DeadLetterQueue> dlq_;
  const std::shared_ptr<Storage> storage_;
  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> scheduler_started_{false};
  std::atomic<bool> pass_waiting_{false};
  runtime::AsyncMutex lanes_lock_;
  std::map<std::string, std::shared_ptr<Lane>> lanes_;
  // A pass's lanes in the order it serves them; reused between passes.
  std::vector<std::pair<uint8_t, Lane*>> order_;
};

}  // namespace uruz::lane
