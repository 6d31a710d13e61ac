/*
 * Runs a session's commands on the lanes of a queue engine, and lets the host do the work of a
 * lane in place of the command. A submission wraps the command in an adapter that holds a snapshot
 * of its lane's handler; the engine executes the adapter, and a spawned task passes the outcome to
 * the submitter's receiver. In external mode the adapter parks a task in a shared table, announces
 * it and waits until the host completes it or time runs out. In hybrid mode the command runs here,
 * with events around it.
 */
#include "session_lane_queue/session_lane_queue.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <utility>

#include "error.hpp"
#include "lane/error.hpp"
#include "lane/storage.hpp"
#include "log.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace uruz {

namespace asio = boost::asio;
using namespace std::chrono;

namespace {

struct LaneRow {
  SessionLane lane;
  std::string_view id;
  uint8_t priority;
};

// The one mapping between session lanes, engine ids and priorities; lookups in both directions
// read it. Two engine ids differ from the enumerator names: Execute is "skill" and Generate is
// "prompt".
constexpr std::array<LaneRow, 4> kLanes = {{{SessionLane::Control, "control", 1},
                                            {SessionLane::Query, "query", 2},
                                            {SessionLane::Execute, "skill", 4},
                                            {SessionLane::Generate, "prompt", 5}}};

// Applies when the dead letter queue is enabled without a size of its own.
constexpr uint64_t kDefaultDlqSize = 1000;
// A wait longer than this never ends by its timer (the deadline could not be set).
constexpr uint64_t kLongestWaitMs = uint64_t{1000} * 3600 * 24 * 365 * 100;

lane::RetryPolicy session_retry_policy() { return {3, milliseconds(100), seconds(30), 2.0}; }

size_t configured_concurrency(const SessionQueueConfig& config, SessionLane lane) {
  switch (lane) {
    case SessionLane::Control: return config.control_max_concurrency;
    case SessionLane::Query: return config.query_max_concurrency;
    case SessionLane::Execute: return config.execute_max_concurrency;
    case SessionLane::Generate: return config.generate_max_concurrency;
  }
  // Reached by a value that no case names.
  return 1;
}

// A lane runs at least one command at a time, its minimum: one of concurrency 0
// would hold every command submitted to it for ever.
size_t max_concurrency(const SessionQueueConfig& config, SessionLane lane) {
  return std::max<size_t>(1, configured_concurrency(config, lane));
}

// The host's answer to a parked task.
struct HostAnswer {
  // Set for a success. When it is empty, the error text is what counts.
  std::optional<Json> value;
  std::string error;
};

}  // namespace

// Task id -> the parked task and the sender of its answer. An entry lives exactly
// as long as its waiter waits: the waiter removes it however its wait ends, and a
// completion takes it, announces the completion and answers in one step under the
// lock, so a completion that reports true always reaches a waiter.
class ExternalTaskTable {
 public:
  struct Entry {
    ExternalTask task;
    runtime::OneshotSender<HostAnswer> answer;
    uint64_t attempt = 0;  // which parking of the task id this is
  };

  // Stores the entry, replacing one under the same id; gives its attempt number.
  uint64_t park(ExternalTask task, runtime::OneshotSender<HostAnswer> answer) {
    // Replacing an entry destroys its old sender, so a waiter still on the earlier one sees a
    // closed channel. The attempt number lets that waiter's cleanup leave the new entry alone.
    std::lock_guard lock(mutex_);
    const uint64_t attempt = ++attempts_;
    auto id = task.task_id;
    entries_.insert_or_assign(std::move(id), Entry{std::move(task), std::move(answer), attempt});
    return attempt;
  }

  // Removes the entry of `task_id` when it is still the one of `attempt`; true
  // when it was.
  bool withdraw(const std::string& task_id, uint64_t attempt) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(task_id);
    if (it == entries_.end() || it->second.attempt != attempt) return false;
    entries_.erase(it);
    return true;
  }

  // Takes the entry out before answering, so a second completion of the same id finds nothing and
  // returns false.
  bool complete(const std::string& task_id, const std::string& session_id, ExternalTaskResult result,
                AgentEventSender& events) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(task_id);
    if (it == entries_.end()) return false;
    Entry entry = std::move(it->second);
    entries_.erase(it);
    // The waiter has already gone, so nothing is announced and the host learns that its result was
    // not used.
    if (entry.answer.is_closed()) return false;
    // Sent before the answer, so the completion event is out before the waiter can resume and
    // cause later events.
    events.send(AgentEvent{ExternalTaskCompletedEvent{task_id, session_id, result.success}});
    HostAnswer answer;
    if (result.success) answer.value = std::move(result.result);
    else answer.error = result.error.value_or("External task failed");
    entry.answer.send(std::move(answer));
    return true;
  }

  std::vector<ExternalTask> list() const {
    std::lock_guard lock(mutex_);
    std::vector<ExternalTask> out;
    out.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) out.push_back(entry.task);
    return out;
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  // Grows across all task ids and is not reset, so two parkings do not share a number even when
  // they share an id.
  uint64_t attempts_ = 0;
};

namespace {

// A session command as an engine command, with the handler of its lane as it was
// at submission.
class SessionCommandAdapter final : public lane::Command {
 public:
  // The id also serves as the external task id, the one the host passes back on completion.
  // Retries run the same adapter and thus keep the id.
  SessionCommandAdapter(std::string id, std::string session_id, std::unique_ptr<SessionCommand> command,
                        std::shared_ptr<ExternalTaskTable> external, AgentEventSender events, LaneHandlerConfig handler,
                        SessionLane lane, bool retried, std::shared_ptr<std::atomic<bool>> started)
      : id_(std::move(id)),
        session_id_(std::move(session_id)),
        command_(std::move(command)),
        external_(std::move(external)),
        events_(std::move(events)),
        handler_(handler),
        lane_(lane),
        retried_(retried),
        started_(std::move(started)) {}

  asio::awaitable<Json> execute() override {
    // Set before any work and not cleared on a retry. It stays false when the engine gives up on
    // the command before its first attempt, and the submitter reads that from the outcome.
    started_->store(true, std::memory_order_relaxed);
    switch (handler_.mode) {
      case TaskHandlerMode::External: co_return co_await register_and_wait();
      case TaskHandlerMode::Hybrid: co_return co_await execute_with_notification();
      case TaskHandlerMode::Internal: break;
    }
    co_return co_await run_command();
  }
  std::string command_type() const override { return command_->command_type(); }
  bool allows_retry() const override { return retried_; }

 private:
  // A LaneError passes through unchanged, so its kind survives; any other std::exception becomes a
  // command error carrying its text.
  asio::awaitable<Json> run_command() {
    try {
      co_return co_await command_->execute();
    } catch (const lane::LaneError&) {
      throw;
    } catch (const std::exception& error) {
      throw lane::LaneError::command_error(error.what());
    }
  }

  ExternalTask task() const {
    return {id_,
            session_id_,
            lane_,
            command_->command_type(),
            command_->payload(),
            handler_.timeout_ms,
            runtime::Clock::now()};
  }

  void announce(const ExternalTask& task) {
    AgentEvent event{ExternalTaskPendingEvent{task.task_id, task.session_id, task.lane, task.command_type, task.payload,
                                              task.timeout_ms}};
    events_.send(std::move(event));
  }

  // A failure reported by the host is thrown as a command error, so the engine sees it just like a
  // failure of a command that ran here.
  static Json answered(HostAnswer answer) {
    if (answer.value) return std::move(*answer.value);
    throw lane::LaneError::command_error(std::move(answer.error));
  }

  // Parks the task, announces it and waits for the host's answer. The command's own execute is not
  // called on this path; the host works from the type and payload in the task.
  asio::awaitable<Json> register_and_wait() {
    auto [sender, receiver] = runtime::oneshot<HostAnswer>();
    ExternalTask parked = task();
    const uint64_t attempt = external_->park(parked, std::move(sender));
    // However the wait ends (answer, time-out, or the lane cancelling the attempt)
    // the entry goes, so no task is listed that nobody waits for.
    struct Withdraw {
      // The references stay valid because the adapter owns both the id and the table pointer and
      // outlives its own execute. After a completion the entry is already gone and withdraw does
      // nothing.
      ExternalTaskTable& table;
      const std::string& id;
      uint64_t attempt;
      ~Withdraw() { table.withdraw(id, attempt); }
    } withdraw{*external_, id_, attempt};
    // Comes after the parking, so a host that completes the task as soon as it sees the event
    // finds the entry.
    announce(parked);
    // Waits without a timer, since such a value does not fit a deadline: the largest uint64_t, for
    // example, would turn into -1 as signed milliseconds.
    if (handler_.timeout_ms > kLongestWaitMs) {
      auto answer = co_await receiver.recv();
      if (!answer) throw lane::LaneError::command_error("Channel closed");
      co_return answered(std::move(*answer));
    }
    auto wait = receiver.recv();
    // The result has two layers: the outer one is empty when the timer won, the inner one when the
    // sender was destroyed without an answer.
    auto answer = co_await runtime::timeout(milliseconds(handler_.timeout_ms), std::move(wait));
    if (!answer) {
      // A completion that took the entry before the timer's side did has answered
      // already: its answer wins.
      if (!external_->withdraw(id_, attempt)) {
        // A failed withdraw can also mean that the entry was replaced by a later parking. Then no
        // answer is waiting here and the time-out below applies.
        if (auto late = receiver.try_recv()) co_return answered(std::move(*late));
      }
      throw lane::LaneError::timeout(milliseconds(handler_.timeout_ms));
    }
    if (!*answer) throw lane::LaneError::command_error("Channel closed");
    co_return answered(std::move(**answer));
  }

  // Runs the command here while telling the host about it. The task is announced but not parked,
  // so it is not listed as pending and the host cannot complete it.
  asio::awaitable<Json> execute_with_notification() {
    ExternalTask notified = task();
    announce(notified);
    std::optional<Json> value;
    std::exception_ptr failure;
    try {
      value = co_await run_command();
    } catch (...) {
      // Held back so that the completion event goes out for a failure as well, before the
      // exception continues to the engine.
      failure = std::current_exception();
    }
    AgentEvent done{ExternalTaskCompletedEvent{id_, session_id_, value.has_value()}};
    events_.send(std::move(done));
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*value);
  }

  const std::string id_;
  const std::string session_id_;
  std::unique_ptr<SessionCommand> command_;
  std::shared_ptr<ExternalTaskTable> external_;
  AgentEventSender events_;
  // A copy made at submission: changing the lane's handler later does not affect a command already
  // queued.
  const LaneHandlerConfig handler_;
  const SessionLane lane_;
  const bool retried_;
  // Shared with forward_outcome, which reads it after the engine's outcome has arrived.
  std::shared_ptr<std::atomic<bool>> started_;
};

// Waits for the engine's outcome and hands it to the submitter.
asio::awaitable<void> forward_outcome(lane::OutcomeReceiver engine, runtime::OneshotSender<QueueOutcome> out,
                                      std::shared_ptr<std::atomic<bool>> started) {
  // An empty outcome means the engine dropped its sender. It is turned into an error, so the
  // submitter still gets an answer.
  auto outcome = co_await engine.recv();
  QueueOutcome result;
  if (!outcome) result.error = "Channel closed";
  else if (auto* value = std::get_if<Json>(&*outcome)) result.value = std::move(*value);
  else result.error = std::get<lane::LaneError>(*outcome).what();
  result.started = started->load(std::memory_order_relaxed);
  out.send(std::move(result));
}

}  // namespace

// Translates the session's config into one engine lane per row of kLanes. A configured concurrency
// of 0 gives a lane with minimum 1 and maximum 1. The default timeout is set only when configured,
// and the Generate lane alone gets a rate limit and a priority boost.
std::vector<SessionLaneDefinition> session_lane_definitions(const SessionQueueConfig& config) {
  std::vector<SessionLaneDefinition> out;
  for (const auto& row : kLanes) {
    lane::LaneConfig lane_config(1, max_concurrency(config, row.lane));
    lane_config = lane_config.with_retry_policy(session_retry_policy());
    if (config.default_timeout_ms)
      lane_config = lane_config.with_timeout(runtime::clock_duration_ms(*config.default_timeout_ms));
    if (row.lane == SessionLane::Generate)
      lane_config = lane_config.with_rate_limit(60, seconds(60))
                        .with_priority_boost(lane::PriorityBoostConfig::standard(seconds(300)));
    out.push_back({row.lane, std::string(row.id), std::move(lane_config), row.priority});
  }
  return out;
}

std::string_view engine_lane_id(SessionLane lane) {
  for (const auto& row : kLanes)
    if (row.lane == lane) return row.id;
  // A lane without a row is sent to the control lane.
  return kLanes[0].id;
}

// An id that is not in the table gives nullopt, which stats uses to leave foreign lanes out of its
// per-lane list.
std::optional<SessionLane> session_lane_from_engine_id(std::string_view id) {
  for (const auto& row : kLanes)
    if (row.id == id) return row.lane;
  return std::nullopt;
}

EngineSessionLaneQueue::EngineSessionLaneQueue(std::string id, std::shared_ptr<lane::QueueManager> manager,
                                               std::optional<lane::QueueMetrics> metrics,
                                               std::map<SessionLane, LaneHandlerConfig> handlers,
                                               AgentEventSender events)
    : id_(std::move(id)),
      manager_(std::move(manager)),
      metrics_(std::move(metrics)),
      external_(std::make_shared<ExternalTaskTable>()),
      handlers_(std::move(handlers)),
      events_(std::move(events)) {}

// Builds the engine from the config but does not start it; start is a separate call. Dead letters,
// metrics, alerts and storage are each added only when the config asks for them.
asio::awaitable<std::shared_ptr<EngineSessionLaneQueue>> EngineSessionLaneQueue::create(std::string id,
                                                                                        SessionQueueConfig config,
                                                                                        AgentEventSender events) {
  lane::QueueManagerBuilder builder(lane::EventEmitter(100));
  for (auto& definition : session_lane_definitions(config))
    builder.with_lane(definition.id, std::move(definition.config), definition.priority);
  if (config.enable_dlq) builder.with_dlq(config.dlq_max_size.value_or(kDefaultDlqSize));
  std::optional<lane::QueueMetrics> metrics;
  if (config.enable_metrics) {
    // A handle is kept besides the one given to the builder, because metrics_snapshot reads from
    // it later.
    metrics = lane::QueueMetrics::local();
    builder.with_metrics(*metrics);
  }
  if (config.enable_alerts)
    builder.with_alerts(std::make_shared<lane::AlertManager>(lane::AlertManager::with_queue_depth_alerts(50, 100)));
  std::shared_ptr<lane::QueueManager> manager;
  try {
    if (config.storage_path) {
      std::filesystem::path directory = *config.storage_path;
      std::shared_ptr<lane::Storage> storage = co_await lane::LocalStorage::create(std::move(directory));
      builder.with_storage(std::move(storage));
    }
    manager = co_await builder.build();
  } catch (const std::exception& error) {
    // Failures of opening the storage and of building the manager both surface as a plain Error.
    throw Error(error.what());
  }
  std::map<SessionLane, LaneHandlerConfig> handlers;
  for (const auto& row : kLanes) {
    auto it = config.lane_handlers.find(row.lane);
    // Each lane gets an entry, with the default handler where the config names none.
    handlers[row.lane] = it != config.lane_handlers.end() ? it->second : LaneHandlerConfig{};
  }
  co_return std::shared_ptr<EngineSessionLaneQueue>(new EngineSessionLaneQueue(
      std::move(id), std::move(manager), std::move(metrics), std::move(handlers), std::move(events)));
}

void EngineSessionLaneQueue::start() { manager_->start(); }

// Returns a copy made under the lock, so callers can keep it across a suspension while another
// thread sets a new handler.
LaneHandlerConfig EngineSessionLaneQueue::get_lane_handler(SessionLane lane) const {
  std::lock_guard lock(handlers_mutex_);
  auto it = handlers_.find(lane);
  return it != handlers_.end() ? it->second : LaneHandlerConfig{};
}

// The lock is not held across a suspension, as the coroutine awaits nothing. The new handler takes
// effect for commands submitted afterwards.
asio::awaitable<void> EngineSessionLaneQueue::set_lane_handler(SessionLane lane, LaneHandlerConfig config) {
  std::lock_guard lock(handlers_mutex_);
  handlers_[lane] = config;
  co_return;
}

// Common path of every submission: names the command, wraps it, hands it to the engine and returns
// a receiver for the outcome without waiting for the command to finish.
asio::awaitable<QueueReceiver> EngineSessionLaneQueue::submit_one(SessionLane lane, LaneHandlerConfig handler,
                                                                  std::unique_ptr<SessionCommand> command, bool retried,
                                                                  std::optional<runtime::CancellationToken> cancel) {
  auto [sender, receiver] = runtime::oneshot<QueueOutcome>();
  // Makes ids unique within the session: number 7 of session "s1" gives "s1-7". Relaxed order is
  // enough because only the number's uniqueness matters.
  const uint64_t number = counter_.fetch_add(1, std::memory_order_relaxed);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto adapter = std::make_unique<SessionCommandAdapter>(id_ + "-" + std::to_string(number), id_, std::move(command),
                                                         external_, events_, handler, lane, retried, started);
  std::optional<lane::OutcomeReceiver> engine;
  try {
    std::string lane_id(engine_lane_id(lane));
    engine = co_await manager_->submit(std::move(lane_id), std::move(adapter), std::move(cancel));
  } catch (const lane::LaneError& error) {
    // A LaneError at submission arrives through the receiver like any other outcome, with started
    // false. Submitters therefore handle a refused command and a failed one in the same place;
    // other exceptions propagate.
    sender.send(QueueOutcome{std::nullopt, error.what(), false});
    co_return std::move(receiver);
  }
  // Runs detached, so the outcome is delivered even though this coroutine has already returned.
  runtime::spawn(forward_outcome(std::move(*engine), std::move(sender), std::move(started)));
  co_return std::move(receiver);
}

asio::awaitable<QueueReceiver> EngineSessionLaneQueue::submit(SessionLane lane,
                                                              std::unique_ptr<SessionCommand> command) {
  const LaneHandlerConfig handler = get_lane_handler(lane);
  co_return co_await submit_one(lane, handler, std::move(command), true);
}

asio::awaitable<std::vector<QueueReceiver>> EngineSessionLaneQueue::submit_batch(
    SessionLane lane, std::vector<std::unique_ptr<SessionCommand>> commands) {
  std::vector<QueueReceiver> out;
  if (commands.empty()) co_return out;
  // Read once, so the whole batch uses the same handler even if it is changed between two
  // submissions. Receivers come back in the order of the commands.
  const LaneHandlerConfig handler = get_lane_handler(lane);
  out.reserve(commands.size());
  for (auto& command : commands) out.push_back(co_await submit_one(lane, handler, std::move(command), true));
  co_return out;
}

asio::awaitable<QueueReceiver> EngineSessionLaneQueue::submit_by_tool(std::string tool_name,
                                                                      std::unique_ptr<SessionCommand> command,
                                                                      runtime::CancellationToken cancel) {
  const SessionLane lane = session_lane_from_tool_name(tool_name);
  const LaneHandlerConfig handler = get_lane_handler(lane);
  // A tool that maps to the Execute lane is submitted with retries disallowed, unlike commands
  // that submit places on that same lane. The token lets the caller cancel this one command.
  co_return co_await submit_one(lane, handler, std::move(command), lane != SessionLane::Execute, std::move(cancel));
}

asio::awaitable<std::vector<ExternalTask>> EngineSessionLaneQueue::pending_external_tasks() {
  co_return external_->list();
}

asio::awaitable<bool> EngineSessionLaneQueue::complete_external_task(std::string task_id, ExternalTaskResult result) {
  co_return external_->complete(task_id, id_, std::move(result), events_);
}

// Combines the engine's counts with what the engine does not know: each lane's handler mode and
// the number of parked tasks. These are read after the engine's snapshot, so the figures may be
// from slightly different moments.
asio::awaitable<SessionQueueStats> EngineSessionLaneQueue::stats() {
  auto engine = co_await manager_->stats();
  SessionQueueStats out;
  for (const auto& [id, status] : engine) {
    out.total_pending += status.pending;
    out.total_active += status.active;
    auto lane = session_lane_from_engine_id(id);
    // A lane unknown to the session still counts in the totals above; only its own entry is
    // skipped.
    if (!lane) continue;
    out.lanes[std::string(session_lane_name(*lane))] =
        SessionLaneStats{*lane, status.pending, status.active, status.max_concurrency, get_lane_handler(*lane).mode};
  }
  out.external_pending = external_->size();
  co_return out;
}

asio::awaitable<std::optional<MetricsSnapshot>> EngineSessionLaneQueue::metrics_snapshot() {
  if (!metrics_) co_return std::nullopt;
  co_return co_await metrics_->snapshot();
}

asio::awaitable<std::vector<DeadLetter>> EngineSessionLaneQueue::dead_letters() {
  const auto& dlq = manager_->queue()->dead_letters();
  // The queue exists only when the config enabled it; otherwise the list is empty, not an error.
  if (!dlq) co_return std::vector<DeadLetter>{};
  co_return dlq->list();
}

}  // namespace uruz
