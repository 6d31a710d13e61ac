/*
 * Moves commands through one lane. enqueue wraps a command, saves it and pushes it to the back;
 * scan reports whether one could run, and try_dequeue takes the front one and occupies a slot
 * until mark_completed. requeue sends a command through the same push again. Withdrawal and
 * dequeuing both remove a command under the mutex, so only one of them gets it.
 */
#include "lane/lane.hpp"

#include <algorithm>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "lane/boost.hpp"
#include "lane/storage.hpp"

namespace uruz::lane {

namespace asio = boost::asio;

namespace {

std::string new_command_id() {
  // One generator per thread, since a shared one would need a lock.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

std::optional<RateLimiter> limiter_for(const LaneConfig& config) {
  if (!config.rate_limit) return std::nullopt;
  return RateLimiter::token_bucket(config.rate_limit->max_operations, config.rate_limit->period);
}

}  // namespace

// Members are initialised in the order of their declaration, so limiter_ and booster_ read the
// config before config_ moves it away.
Lane::Lane(std::string id, LaneConfig config, uint8_t priority, std::shared_ptr<Storage> storage)
    : id_(std::move(id)),
      limiter_(limiter_for(config)),
      booster_(config.priority_boost),
      storage_(std::move(storage)),
      config_(std::move(config)),
      priority_(priority) {}

LaneStatus Lane::status() const {
  std::lock_guard lock(mutex_);
  return {pending_.size(), active_, config_.min_concurrency, config_.max_concurrency};
}

asio::awaitable<OutcomeReceiver> Lane::enqueue(std::unique_ptr<Command> command,
                                               std::optional<runtime::CancellationToken> cancel, Withdrawn withdrawn) {
  auto [sender, receiver] = runtime::oneshot<CommandOutcome>();
  CommandWrapper wrapper;
  {
    // The lock ends with this block: held across the co_await below, it might be released on
    // another thread.
    std::lock_guard lock(mutex_);
    wrapper.retry_policy = config_.retry_policy;
    wrapper.timeout = config_.timeout;
  }
  // The command's own refusal overrides the lane's policy.
  if (!command->allows_retry()) wrapper.retry_policy = RetryPolicy::none();
  wrapper.result_sender = std::move(sender);
  wrapper.id = new_command_id();
  wrapper.lane_id = id_;
  wrapper.command_type = command->command_type();
  wrapper.command = std::shared_ptr<Command>(std::move(command));
  wrapper.created_at = UtcTime::now();
  if (cancel) {
    // A weak pointer, so that a registered watch does not keep the lane alive. take_pending has
    // released the mutex by the time `withdrawn` runs, which may therefore use the lane. An empty
    // `withdrawn` would throw here.
    auto watch = [weak = weak_from_this(), id = wrapper.id, withdrawn] {
      auto lane = weak.lock();
      if (!lane) return;
      if (auto taken = lane->take_pending(id)) withdrawn(lane, std::move(*taken));
    };
    wrapper.withdrawal = std::make_unique<runtime::CancellationToken::OnCancel>(cancel->on_cancel(std::move(watch)));
    wrapper.cancel = std::move(cancel);
  }
  if (storage_) {
    StoredCommand stored{wrapper.id, wrapper.command_type, id_, Json::object(), 0, UtcTime::now(), std::nullopt};
    // Only a LaneError is swallowed; another exception leaves the coroutine before the push, and
    // the command is never queued.
    try {
      co_await storage_->save_command(std::move(stored));
    } catch (const LaneError&) {
      // The command goes on without its record.
    }
  }
  if (auto taken = push(std::move(wrapper))) withdrawn(shared_from_this(), std::move(*taken));
  co_return std::move(receiver);
}

std::optional<CommandWrapper> Lane::push(CommandWrapper wrapper) {
  // Copied first: the wrapper is moved away below, and once the lock is gone another thread may
  // already have taken it.
  const std::optional<runtime::CancellationToken> cancel = wrapper.cancel;
  const std::string id = wrapper.id;
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(wrapper));
  }
  // The token is marked before its callbacks run: a watch that ran before the push
  // found nothing, and then the mark is seen here.
  if (cancel && cancel->is_cancelled()) return take_pending(id);
  return std::nullopt;
}

std::optional<CommandWrapper> Lane::take_pending(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const CommandWrapper& w) { return w.id == id; });
  if (it == pending_.end()) return std::nullopt;
  CommandWrapper taken = std::move(*it);
  pending_.erase(it);
  return taken;
}

Lane::PassView Lane::scan() {
  PassView view;
  std::lock_guard lock(mutex_);
  const size_t depth = pending_.size();
  if (config_.pressure_threshold) {
    // The flag makes each event fire once per crossing. With a threshold of 3, depths of 3, 5, 2
    // and 0 in successive scans give pressure, nothing, nothing and idle.
    if (depth >= *config_.pressure_threshold && !under_pressure_) {
      under_pressure_ = true;
      view.pressure.emplace(LanePressure{id_});
    } else if (depth == 0 && under_pressure_) {
      under_pressure_ = false;
      view.pressure.emplace(LaneIdle{id_});
    }
  }
  // The boost is reckoned from the front command's creation time, which requeue leaves unchanged,
  // so a retried command keeps its age.
  view.priority = booster_ && depth > 0
                      ? PriorityBooster::calculate_priority(*booster_, priority_, pending_.front().created_at)
                      : priority_;
  view.can_dispatch = depth > 0 && active_ < config_.max_concurrency;
  return view;
}

bool Lane::try_acquire_rate() { return !limiter_ || limiter_->try_acquire(); }

std::optional<CommandWrapper> Lane::try_dequeue() {
  std::lock_guard lock(mutex_);
  // Checked again although scan did so: the lock was free in between, and the last command may
  // have been withdrawn.
  if (active_ >= config_.max_concurrency || pending_.empty()) return std::nullopt;
  ++active_;
  CommandWrapper front = std::move(pending_.front());
  pending_.pop_front();
  return front;
}

void Lane::mark_completed() {
  std::lock_guard lock(mutex_);
  // Below 0 the unsigned count would wrap to a huge number, and the lane would look full from then
  // on.
  if (active_ > 0) --active_;
}

// Leaves active_ alone; the slot of the finished attempt is freed by mark_completed alone.
std::optional<CommandWrapper> Lane::requeue(CommandWrapper wrapper) { return push(std::move(wrapper)); }

}  // namespace uruz::lane
