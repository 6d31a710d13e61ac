// The due prompts of a cron scheduler, on their way to the session. The scheduler
// offers a fire when a task comes due; the session takes what is waiting at the end
// of a prompt. A task has at most one fire waiting: while one is untaken, later due
// times of the same task coalesce into it. Once the receiver is gone, offered fires
// are dropped. Any thread may offer or take.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace uruz {

struct ScheduledFire {
  std::string task_id;
  std::string prompt;

  bool operator==(const ScheduledFire&) const = default;
};

namespace detail {
class FireQueue {
 public:
  enum class Offer { Queued, Coalesced, Dropped };
  Offer offer(ScheduledFire fire);
  std::optional<ScheduledFire> take_one();
  std::vector<ScheduledFire> take_all();
  void put_back(std::vector<ScheduledFire> fires);
  size_t waiting() const;
  void close();

 private:
  mutable std::mutex mutex_;
  std::deque<ScheduledFire> fires_;
  std::set<std::string> waiting_ids_;
  bool open_ = true;
};
}  // namespace detail

// The receiving side; one owner (the session). Dropping it drops the waiting fires
// and makes the scheduler drop later ones.
class ScheduledFireReceiver {
 public:
  ScheduledFireReceiver() = default;
  explicit ScheduledFireReceiver(std::shared_ptr<detail::FireQueue> queue) : queue_(std::move(queue)) {}
  ScheduledFireReceiver(ScheduledFireReceiver&&) noexcept = default;
  ScheduledFireReceiver& operator=(ScheduledFireReceiver&& other) noexcept;
  ScheduledFireReceiver(const ScheduledFireReceiver&) = delete;
  ScheduledFireReceiver& operator=(const ScheduledFireReceiver&) = delete;
  ~ScheduledFireReceiver();

  // The oldest waiting fire, without waiting.
  std::optional<ScheduledFire> try_recv();
  // Every waiting fire, oldest first, without waiting for more.
  std::vector<ScheduledFire> take_all();
  // Returns taken fires that were not sent, in their order, ahead of those waiting;
  // a task that has a fire waiting again keeps that one.
  void put_back(std::vector<ScheduledFire> fires);
  size_t waiting() const;

 private:
  std::shared_ptr<detail::FireQueue> queue_;
};

}  // namespace uruz
