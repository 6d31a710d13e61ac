// One lane of a command queue: its settings, its first-in-first-out queue of
// pending commands, the count of commands running, its rate limiter, priority
// booster and storage. The command queue's scheduler and execution tasks work on it
// through the operations below; its state sits behind its own lock, held only for
// moments and never around a wait. Shared by reference count; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lane/command.hpp"
#include "lane/config.hpp"
#include "lane/event.hpp"
#include "lane/rate_limit.hpp"

namespace uruz::lane {

class Storage;

struct LaneStatus {
  size_t pending = 0;
  size_t active = 0;
  size_t min_concurrency = 0;
  size_t max_concurrency = 0;
};

class Lane : public std::enable_shared_from_this<Lane> {
 public:
  // Settles a command that its submitter cancelled while it waited in `lane`.
  using Withdrawn = std::function<void(std::shared_ptr<Lane> lane, CommandWrapper wrapper)>;

  // `priority`: lower is served first. With `storage`, every accepted command is
  // saved there until it succeeds or fails for good.
  Lane(std::string id, LaneConfig config, uint8_t priority, std::shared_ptr<Storage> storage = nullptr);

  const std::string& id() const { return id_; }
  const std::shared_ptr<Storage>& storage() const { return storage_; }
  LaneStatus status() const;

  // The lane's half of a submission: wraps the command (new id, the lane's retry
  // policy and time-out), saves it to storage when there is one (a storage failure
  // is ignored) and queues it at the back. The receiver carries the final outcome.
  // With `cancel` (and then `withdrawn`), the command is watched while it is in the
  // engine: cancelled while it waits in this lane, it is taken out at once and handed
  // to `withdrawn`, on the cancelling thread (or here, when it was cancelled before
  // it was queued). The lane must be held by a shared pointer.
  boost::asio::awaitable<OutcomeReceiver> enqueue(std::unique_ptr<Command> command,
                                                  std::optional<runtime::CancellationToken> cancel = std::nullopt,
                                                  Withdrawn withdrawn = nullptr);

  // What a scheduler pass needs of the lane, read under one hold of its lock: the
  // pressure event due now, if any (the threshold reached, or no pending command
  // left while under pressure); the effective priority (the base one, or the one
  // boosted for the oldest pending command); and whether a command is waiting with
  // a slot free.
  struct PassView {
    std::optional<LaneEvent> pressure;
    uint8_t priority = 0;
    bool can_dispatch = false;
  };
  PassView scan();
  // Takes a permit of the rate limit; true when the lane has none.
  bool try_acquire_rate();
  // Takes the front command and counts it active; nothing when full or empty.
  std::optional<CommandWrapper> try_dequeue();

  // For the execution tasks: frees a slot (never below 0), and queues a command
  // again at the back (handing it back instead when its submitter has cancelled it).
  void mark_completed();
  [[nodiscard]] std::optional<CommandWrapper> requeue(CommandWrapper wrapper);
  // Takes the pending command `id` out of the lane; nothing when it is not waiting.
  std::optional<CommandWrapper> take_pending(const std::string& id);

 private:
  // Queues at the back. A command cancelled before its watch could find it here is
  // handed back.
  std::optional<CommandWrapper> push(CommandWrapper wrapper);

  const std::string id_;
  const std::optional<RateLimiter> limiter_;
  const std::optional<PriorityBoostConfig> booster_;
  const std::shared_ptr<Storage> storage_;

  mutable std::mutex mutex_;
  LaneConfig config_;
  std::deque<CommandWrapper> pending_;
  size_t active_ = 0;
  bool under_pressure_ = false;
  const uint8_t priority_;
};

}  // namespace uruz::lane
