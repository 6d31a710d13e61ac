// Commands that failed for good, kept in memory oldest first up to a maximum size
// (the oldest goes when a new one would not fit). Pushes come from execution tasks,
// listings from the host; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "utc_time.hpp"

namespace uruz::lane {

struct DeadLetter {
  std::string command_id;
  std::string command_type;
  std::string lane_id;
  std::string error;      // the display text of the final error
  uint32_t attempts = 0;  // number of runs
  UtcTime failed_at;

  bool operator==(const DeadLetter&) const = default;
};

// The six keys in field order; "failed_at" as RFC 3339 UTC text.
void to_json(OrderedJson& out, const DeadLetter& letter);

class DeadLetterQueue {
 public:
  explicit DeadLetterQueue(size_t max_size) : max_size_(max_size) {}

  // Appends, first dropping the oldest entry when the queue is full; a queue of
  // size 0 keeps nothing.
  void push(DeadLetter letter);
  // Copies of all entries, oldest first.
  std::vector<DeadLetter> list() const;
  size_t max_size() const { return max_size_; }

 private:
  const size_t max_size_;
  mutable std::mutex mutex_;
  std::deque<DeadLetter> letters_;
};

}  // namespace uruz::lane
