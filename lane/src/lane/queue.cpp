#include "lane/queue.hpp"

#include <algorithm>
#include <vector>

#include "lane/storage.hpp"
#include "lane/telemetry.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace uruz::lane {

namespace asio = boost::asio;
using namespace std::chrono;

namespace {

constexpr auto kPassInterval = milliseconds(10);
// A time-out beyond this many years never fires (the timer could not be set).
constexpr auto kLongestTimeout = hours(24 * 365 * 100);

std::atomic<size_t> g_running_schedulers{0};

// One attempt of the command, as its value or its error.
asio::awaitable<CommandOutcome> attempt(std::shared_ptr<Command> command, std::optional<nanoseconds> limit) {
  try {
    if (limit && *limit < kLongestTimeout) {
      auto work = command->execute();
      // The timer's win cancels the work, and the race ends only once it has wound up.
      auto value = co_await runtime::timeout(*limit, std::move(work));
      if (!value) co_return LaneError::timeout(*limit);
      co_return std::move(*value);
    }
    co_return co_await command->execute();
  } catch (const LaneError& error) {
    co_return error;
  } catch (const std::exception& error) {
    co_return LaneError::other(error.what());
  }
}

asio::awaitable<void> remove_stored(const std::shared_ptr<Storage>& storage, std::string id) {
  if (!storage) co_return;
  try {
    co_await storage->remove_command(std::move(id));
  } catch (const LaneError&) {
    // A stale record is harmless: the queue never reads records back.
  }
}

// One attempt, cancelled by the submitter's cancellation when it gave one.
asio::awaitable<CommandOutcome> cancellable_attempt(std::shared_ptr<Command> command, std::optional<nanoseconds> limit,
                                                    std::optional<runtime::CancellationToken> cancel) {
  if (!cancel) co_return co_await attempt(std::move(command), limit);
  auto work = attempt(std::move(command), limit);
  auto raced = co_await runtime::until_cancelled(std::move(work), *cancel);
  if (!raced) co_return LaneError::cancelled();
  co_return std::move(*raced);
}

// Ends a command that its submitter cancelled: the cancellation is its outcome, with
// no retry and no dead letter.
asio::awaitable<void> end_cancelled(std::shared_ptr<Lane> lane, CommandWrapper wrapper, EventEmitter events) {
  co_await remove_stored(lane->storage(), wrapper.id);
  const LaneError error = LaneError::cancelled();
  events.emit(LaneEvent(CommandFailed{wrapper.lane_id, wrapper.id, error.what()}));
  wrapper.result_sender.send(error);
}

bool is_cancelled(const CommandWrapper& wrapper) { return wrapper.cancel && wrapper.cancel->is_cancelled(); }

asio::awaitable<void> wait_and_requeue(std::shared_ptr<Lane> lane, CommandWrapper wrapper, nanoseconds delay,
                                       EventEmitter events) {
  if (wrapper.cancel) {
    auto wait = runtime::sleep(delay);
    auto slept = co_await runtime::until_cancelled(std::move(wait), *wrapper.cancel);
    if (!slept) {
      co_await end_cancelled(std::move(lane), std::move(wrapper), std::move(events));
      co_return;
    }
  } else {
    co_await runtime::sleep(delay);
  }
  if (auto taken = lane->requeue(std::move(wrapper))) co_await end_cancelled(lane, std::move(*taken), events);
}

// The task of one dispatched attempt.
asio::awaitable<void> execute_attempt(std::shared_ptr<Lane> lane, CommandWrapper wrapper,
                                      std::shared_ptr<DeadLetterQueue> dlq, EventEmitter events) {
  const auto started = steady_clock::now();
  CommandOutcome outcome = co_await cancellable_attempt(wrapper.command, wrapper.timeout, wrapper.cancel);
  if (auto* value = std::get_if<Json>(&outcome)) {
    co_await remove_stored(lane->storage(), wrapper.id);
    telemetry::record_complete(wrapper.lane_id, duration<double>(steady_clock::now() - started).count());
    events.emit(LaneEvent(CommandCompleted{wrapper.lane_id, wrapper.id}));
    wrapper.result_sender.send(std::move(*value));
    lane->mark_completed();
    co_return;
  }
  // A failure after the submitter cancelled is the cancellation's doing. The slot
  // is free before the submitter hears of it.
  if (is_cancelled(wrapper)) {
    lane->mark_completed();
    co_await end_cancelled(lane, std::move(wrapper), events);
    co_return;
  }
  const LaneError error = std::get<LaneError>(std::move(outcome));
  if (wrapper.attempt < wrapper.retry_policy.max_retries) {
    const uint32_t next = wrapper.attempt + 1;
    const nanoseconds delay = wrapper.retry_policy.delay_for_attempt(next);
    log::info("qox.lane.retry: retrying command command_id={} retry_attempt={}", wrapper.id, next);
    events.emit(LaneEvent(CommandRetry{wrapper.lane_id, wrapper.id, next}));
    wrapper.attempt = next;
    runtime::spawn(wait_and_requeue(lane, std::move(wrapper), delay, events));
    lane->mark_completed();
    co_return;
  }
  telemetry::record_failure(wrapper.lane_id);
  co_await remove_stored(lane->storage(), wrapper.id);
  const std::string text = error.what();
  if (dlq) {
    dlq->push(DeadLetter{wrapper.id, wrapper.command_type, wrapper.lane_id, text, wrapper.attempt + 1, UtcTime::now()});
    events.emit(LaneEvent(CommandDeadLettered{wrapper.lane_id, wrapper.id, wrapper.command_type}));
  }
  if (error.kind() == LaneError::Kind::Timeout)
    events.emit(LaneEvent(CommandTimedOut{wrapper.lane_id, wrapper.id, text}));
  else events.emit(LaneEvent(CommandFailed{wrapper.lane_id, wrapper.id, text}));
  wrapper.result_sender.send(error);
  lane->mark_completed();
}

// The one clock of every started queue's passes. Its task runs while a queue is
// registered: each tick it runs the pass of every live queue, forgets the released
// ones, and sleeps 10 ms; with no queue left it ends, and the next start begins a
// new one.
class PassClock {
 public:
  static PassClock& get() {
    static PassClock* clock = new PassClock;  // never destroyed: a task may still tick
    return *clock;
  }

  void add(std::weak_ptr<CommandQueue> queue) {
    {
      std::lock_guard lock(mutex_);
      queues_.push_back(std::move(queue));
      g_running_schedulers.fetch_add(1, std::memory_order_acq_rel);
      if (ticking_) return;
      ticking_ = true;
    }
    // Spawned outside the lock: called from a runtime thread the tick may begin
    // inline, and it takes the lock first.
    auto ticking = tick();
    runtime::spawn(std::move(ticking));
  }

 private:
  asio::awaitable<void> tick() {
    std::vector<std::shared_ptr<CommandQueue>> live;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        std::erase_if(queues_, [&](const std::weak_ptr<CommandQueue>& weak) {
          auto queue = weak.lock();
          if (!queue) {
            g_running_schedulers.fetch_sub(1, std::memory_order_acq_rel);
            return true;
          }
          live.push_back(std::move(queue));
          return false;
        });
        if (queues_.empty()) {
          ticking_ = false;
          co_return;
        }
      }
      for (auto& queue : live) queue->run_pass();
      // No queue is held while the clock sleeps; one released during the pass goes here.
      live.clear();
      co_await runtime::sleep(kPassInterval);
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<CommandQueue>> queues_;
  bool ticking_ = false;
};

}  // namespace

std::shared_ptr<CommandQueue> CommandQueue::create(EventEmitter events, std::optional<size_t> dlq_max_size,
                                                   std::shared_ptr<Storage> storage) {
  auto dlq = dlq_max_size ? std::make_shared<DeadLetterQueue>(*dlq_max_size) : nullptr;
  return std::shared_ptr<CommandQueue>(new CommandQueue(std::move(events), std::move(dlq), std::move(storage)));
}

asio::awaitable<void> CommandQueue::register_lane(std::shared_ptr<Lane> lane) {
  auto guard = co_await lanes_lock_.lock();
  std::string id = lane->id();
  lanes_[std::move(id)] = std::move(lane);
}

asio::awaitable<OutcomeReceiver> CommandQueue::submit(std::string lane_id, std::unique_ptr<Command> command,
                                                      std::optional<runtime::CancellationToken> cancel) {
  if (is_shutting_down()) throw LaneError::shutdown_in_progress();
  auto guard = co_await lanes_lock_.lock();
  auto found = lanes_.find(lane_id);
  if (found == lanes_.end()) throw LaneError::lane_not_found(lane_id);
  auto lane = found->second;
  // Called on the cancelling thread: the command's end runs in a task of its own.
  Lane::Withdrawn withdrawn = [events = events_](std::shared_ptr<Lane> from, CommandWrapper wrapper) {
    runtime::spawn(end_cancelled(std::move(from), std::move(wrapper), events));
  };
  // Announced before the command is queued: no pass runs while the lanes lock is
  // held, and a cancellation that withdraws the command at once reports its end
  // only after this.
  events_.emit(LaneEvent(CommandSubmitted{lane_id}));
  co_return co_await lane->enqueue(std::move(command), std::move(cancel), std::move(withdrawn));
}

bool CommandQueue::start_scheduler() {
  if (scheduler_started_.exchange(true, std::memory_order_acq_rel)) return false;
  PassClock::get().add(weak_from_this());
  return true;
}

void CommandQueue::run_pass() {
  if (auto guard = lanes_lock_.try_lock()) {
    pass_locked();
    return;
  }
  // A submission holds the lock (it may be waiting for storage): pass once it is
  // done, with at most one such pass waiting.
  if (pass_waiting_.exchange(true, std::memory_order_acq_rel)) return;
  auto late_pass = [](std::shared_ptr<CommandQueue> queue) -> asio::awaitable<void> {
    co_await queue->schedule_next();
    queue->pass_waiting_.store(false, std::memory_order_release);
  };
  runtime::spawn(late_pass(shared_from_this()));
}

asio::awaitable<void> CommandQueue::schedule_next() {
  auto guard = co_await lanes_lock_.lock();
  pass_locked();
}

void CommandQueue::pass_locked() {
  order_.clear();
  for (auto& [id, lane] : lanes_) {
    Lane::PassView view = lane->scan();
    if (view.pressure) events_.emit(std::move(*view.pressure));
    // Lanes that cannot dispatch are left out: they would yield nothing, and a
    // lane's rate-limit permit is spent only on a dispatch it can make.
    if (view.can_dispatch) order_.emplace_back(view.priority, lane.get());
  }
  // Few lanes: a stable insertion sort, lower priority first.
  for (size_t i = 1; i < order_.size(); ++i)
    for (size_t j = i; j > 0 && order_[j].first < order_[j - 1].first; --j) std::swap(order_[j], order_[j - 1]);
  for (auto& [priority, lane] : order_) {
    // Only passes take commands out, under the lanes lock: a lane that could
    // dispatch still can once its permit is taken.
    if (!lane->try_acquire_rate()) continue;
    auto wrapper = lane->try_dequeue();
    if (!wrapper) continue;
    events_.emit(LaneEvent(CommandStarted{wrapper->lane_id, wrapper->id, wrapper->command_type}));
    runtime::spawn(execute_attempt(lanes_.at(lane->id()), std::move(*wrapper), dlq_, events_));
    break;
  }
}

asio::awaitable<std::map<std::string, LaneStatus>> CommandQueue::status() {
  std::vector<std::shared_ptr<Lane>> lanes;
  {
    auto guard = co_await lanes_lock_.lock();
    for (auto& [id, lane] : lanes_) lanes.push_back(lane);
  }
  std::map<std::string, LaneStatus> out;
  for (auto& lane : lanes) out.emplace(lane->id(), lane->status());
  co_return out;
}

size_t CommandQueue::running_schedulers() { return g_running_schedulers.load(std::memory_order_acquire); }

}  // namespace uruz::lane
