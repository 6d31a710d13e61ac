// A session's table of recurring prompts (at most 50). Tasks come due after their
// interval plus a fixed per-task jitter; a tick, once a second on the runtime, finds
// due tasks and offers one ScheduledFire per task to the session's receiver (a task
// with a fire still waiting is not offered again). A recurring task retires after
// the fire that finds it at least three days old. The table is behind one thread
// lock held for short, non-waiting sections; every operation may be called from any
// thread. The tick task holds only a weak reference, so it never keeps a session
// alive and ends at the first tick after the scheduler is gone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "scheduler/interval.hpp"
#include "scheduler/scheduled_fire.hpp"
#include "scheduler/scheduler_clock.hpp"
#include "sync/rw_lock.hpp"

namespace uruz {

// A refusal of `create_task`; what() is the text shown to the user.
class SchedulerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ScheduledTask {
  // 8 lowercase hexadecimal digits; also the table key.
  std::string id;
  std::string prompt;
  Interval interval{};
  // False: removed after its first fire.
  bool recurring = true;
  SchedulerClock::time_point created_at;
  SchedulerClock::time_point next_fire;
  uint64_t fire_count = 0;
};

struct ScheduledTaskInfo {
  std::string id;
  std::string prompt;
  uint64_t interval_secs = 0;
  bool recurring = true;
  uint64_t fire_count = 0;
  // Whole seconds until the next due time; 0 when due.
  uint64_t next_fire_in_secs = 0;
};

OrderedJson to_json(const ScheduledTaskInfo& info);

class CronScheduler {
 public:
  static constexpr size_t kMaxTasks = 50;
  // A recurring task fires for the last time when found due at this age or older.
  static constexpr uint64_t kMaxAgeSecs = 259200;

  struct Parts {
    std::shared_ptr<CronScheduler> scheduler;
    ScheduledFireReceiver fires;
  };

  // An empty scheduler reading `clock` (the steady clock when null) and the
  // receiving side of its fires.
  static Parts create(std::shared_ptr<const SchedulerClock> clock = nullptr);

  // Adds a task due at now + interval + jitter and gives its id. Throws
  // SchedulerError when 50 tasks exist, when the interval is under one second or
  // too long for the clock, or when the lock is poisoned.
  std::string create_task(std::string prompt, Interval interval, bool recurring);

  // Every task, sorted by id; empty when the lock is poisoned.
  std::vector<ScheduledTaskInfo> list_tasks() const;

  // True when a task with `id` was removed. A fire already offered stays waiting.
  bool cancel_task(const std::string& id);

  // Offers a fire for every due task, reschedules recurring ones and removes
  // one-shot and retired ones.
  void tick();

  // Starts the tick task: its first tick one second from now, then every second.
  static void start(std::shared_ptr<CronScheduler> scheduler);

 private:
  CronScheduler(std::shared_ptr<const SchedulerClock> clock, std::shared_ptr<detail::FireQueue> fires);

  std::shared_ptr<const SchedulerClock> clock_;
  std::shared_ptr<detail::FireQueue> fires_;
  RwLock<std::map<std::string, ScheduledTask>> tasks_;
};

}  // namespace uruz
