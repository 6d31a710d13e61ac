/*
 * Writes dead letters as JSON and keeps the bounded, mutex-guarded list behind them.
 */
#include "lane/dlq.hpp"

#include "utc_time.hpp"

namespace uruz::lane {

void to_json(OrderedJson& out, const DeadLetter& letter) {
  out = OrderedJson::object();
  out["command_id"] = letter.command_id;
  out["command_type"] = letter.command_type;
  out["lane_id"] = letter.lane_id;
  out["error"] = letter.error;
  out["attempts"] = letter.attempts;
  out["failed_at"] = format_rfc3339(letter.failed_at);
}

void DeadLetterQueue::push(DeadLetter letter) {
  // Needs no lock, as the size is const. Without this exit, 0 >= 0 would hold below and pop_front
  // would run on an empty deque.
  if (max_size_ == 0) return;
  std::lock_guard lock(mutex_);
  if (letters_.size() >= max_size_) letters_.pop_front();
  letters_.push_back(std::move(letter));
}

std::vector<DeadLetter> DeadLetterQueue::list() const {
  std::lock_guard lock(mutex_);
  return {letters_.begin(), letters_.end()};
}

}  // namespace uruz::lane
