/*
 * Passes fires from the scheduler to the session through a mutex-guarded queue that both sides
 * share. FireQueue keeps fires_ in order and waiting_ids_ as the set of their task IDs; every
 * method that changes one must change the other under the same lock, or a task would be blocked or
 * queued twice. The receiver forwards to the queue and closes it when destroyed or assigned over,
 * and a closed queue is never reopened.
 */
#include "scheduler/scheduled_fire.hpp"

namespace uruz {

namespace detail {

FireQueue::Offer FireQueue::offer(ScheduledFire fire) {
  std::lock_guard lock(mutex_);
  if (!open_) return Offer::Dropped;
  // The insert is both test and reservation. On a duplicate the earlier fire stays, with its own
  // prompt, and the new one is discarded.
  if (!waiting_ids_.insert(fire.task_id).second) return Offer::Coalesced;
  fires_.push_back(std::move(fire));
  return Offer::Queued;
}

std::optional<ScheduledFire> FireQueue::take_one() {
  std::lock_guard lock(mutex_);
  if (fires_.empty()) return std::nullopt;
  std::optional<ScheduledFire> fire(std::move(fires_.front()));
  fires_.pop_front();
  // The ID is read from the fire moved out above, since the queue's element is gone. From here on
  // the task can be queued again.
  waiting_ids_.erase(fire->task_id);
  return fire;
}

std::vector<ScheduledFire> FireQueue::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<ScheduledFire> taken(std::make_move_iterator(fires_.begin()), std::make_move_iterator(fires_.end()));
  fires_.clear();
  waiting_ids_.clear();
  return taken;
}

void FireQueue::put_back(std::vector<ScheduledFire> fires) {
  std::lock_guard lock(mutex_);
  if (!open_) return;
  // Collected separately because pushing to the front one by one would reverse the order. With c
  // and a waiting, putting back a and b skips a and gives b, c, a.
  std::deque<ScheduledFire> returned;
  for (auto& fire : fires)
    if (waiting_ids_.insert(fire.task_id).second) returned.push_back(std::move(fire));
  fires_.insert(fires_.begin(), std::make_move_iterator(returned.begin()), std::make_move_iterator(returned.end()));
}

size_t FireQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return fires_.size();
}

void FireQueue::close() {
  // Declared before the lock, so it is destroyed after the unlock and the fires are freed without
  // holding up other threads.
  std::deque<ScheduledFire> dropped;
  std::lock_guard lock(mutex_);
  open_ = false;
  dropped.swap(fires_);
  waiting_ids_.clear();
}

}  // namespace detail

ScheduledFireReceiver& ScheduledFireReceiver::operator=(ScheduledFireReceiver&& other) noexcept {
  // Without this check a self-assignment would close the receiver's own queue.
  if (this != &other) {
    if (queue_) queue_->close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

ScheduledFireReceiver::~ScheduledFireReceiver() {
  // A moved-from receiver has a null queue_, so its destruction leaves the queue open for the new
  // owner.
  if (queue_) queue_->close();
}

std::optional<ScheduledFire> ScheduledFireReceiver::try_recv() { return queue_ ? queue_->take_one() : std::nullopt; }

std::vector<ScheduledFire> ScheduledFireReceiver::take_all() {
  return queue_ ? queue_->take_all() : std::vector<ScheduledFire>{};
}

void ScheduledFireReceiver::put_back(std::vector<ScheduledFire> fires) {
  if (queue_) queue_->put_back(std::move(fires));
}

size_t ScheduledFireReceiver::waiting() const { return queue_ ? queue_->waiting() : 0; }

}  // namespace uruz
