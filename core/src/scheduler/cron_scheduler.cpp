/*
 * Keeps a locked table of prompts and turns those whose time has come into fires on a queue shared
 * with the receiver. create() builds both ends, create_task() fills the table, and the loop
 * spawned by start() calls tick(), which collects due tasks in one locked section, then offers,
 * reschedules or removes them in a second. A poisoned lock makes create_task() throw; listing then
 * gives nothing, cancelling gives false and a tick ends early.
 */
#include "scheduler/cron_scheduler.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "scheduler/jitter.hpp"

namespace uruz {

namespace {
using TimePoint = SchedulerClock::time_point;
constexpr auto kTickPeriod = std::chrono::seconds(1);
constexpr const char* kPoisoned = "scheduler lock poisoned";

// Whole seconds from `t` to the last instant the clock can hold.
uint64_t seconds_left(TimePoint t) {
  return static_cast<uint64_t>(std::chrono::floor<std::chrono::seconds>(TimePoint::max() - t).count());
}

// `t` + `secs`, or the clock's last instant when that is beyond it.
TimePoint add_saturating(TimePoint t, uint64_t secs) {
  // Tested before the cast and the addition, so neither can overflow.
  if (secs > seconds_left(t)) return TimePoint::max();
  return t + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

// interval + jitter, saturating.
uint64_t period_with_jitter(const std::string& id, Interval interval) {
  uint64_t jitter = compute_jitter(id, interval);
  uint64_t secs = interval.count();
  return secs > std::numeric_limits<uint64_t>::max() - jitter ? std::numeric_limits<uint64_t>::max() : secs + jitter;
}

// The first 8 characters of a UUID stop just before its first hyphen. That is short enough for
// clashes to be possible, which is why create_task() draws again. Each thread has its own
// generator, since schedulers lock only their own tables.
std::string new_task_id() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator()).substr(0, 8);
}

asio::awaitable<void> tick_loop(std::weak_ptr<CronScheduler> weak) {
  // The loop is paced by the steady clock whatever clock the scheduler was given; the latter
  // decides only what is due. If the tick planned for 1 s wakes at 3.4 s, the next is set to 3.4,
  // so one more follows at once and then one at 4.4.
  auto next = std::chrono::steady_clock::now() + kTickPeriod;
  while (true) {
    co_await runtime::sleep_until(next);
    // Missed periods are skipped rather than run in a burst.
    next = std::max(next + kTickPeriod, std::chrono::steady_clock::now());
    // This strong reference ends with the pass, before the next sleep; held across the sleep, it
    // would keep the scheduler alive for good.
    auto scheduler = weak.lock();
    if (!scheduler) co_return;
    scheduler->tick();
  }
}
}  // namespace

OrderedJson to_json(const ScheduledTaskInfo& info) {
  OrderedJson out = OrderedJson::object();
  out["id"] = info.id;
  out["prompt"] = info.prompt;
  out["interval_secs"] = info.interval_secs;
  out["recurring"] = info.recurring;
  out["fire_count"] = info.fire_count;
  out["next_fire_in_secs"] = info.next_fire_in_secs;
  return out;
}

CronScheduler::CronScheduler(std::shared_ptr<const SchedulerClock> clock, std::shared_ptr<detail::FireQueue> fires)
    : clock_(std::move(clock)), fires_(std::move(fires)) {}

CronScheduler::Parts CronScheduler::create(std::shared_ptr<const SchedulerClock> clock) {
  if (!clock) clock = steady_scheduler_clock();
  auto queue = std::make_shared<detail::FireQueue>();
  // The constructor is private, so make_shared could not call it.
  std::shared_ptr<CronScheduler> scheduler(new CronScheduler(std::move(clock), queue));
  return {std::move(scheduler), ScheduledFireReceiver(std::move(queue))};
}

std::string CronScheduler::create_task(std::string prompt, Interval interval, bool recurring) {
  // An interval of 0 would also get no jitter and leave the task due at every tick.
  if (interval < Interval(1)) throw SchedulerError("interval must be at least 1 second");
  // Refusals are thrown only after the guard is gone: an exception leaving a write
  // guard would poison the lock.
  std::string id;
  std::string refusal;
  try {
    auto tasks = tasks_.write();
    if (tasks->size() >= kMaxTasks) {
      refusal = fmt::format("maximum of {} scheduled tasks reached; cancel one with /cron-cancel", kMaxTasks);
    } else {
      // An id already in use is drawn again rather than replacing that task.
      do id = new_task_id();
      while (tasks->contains(id));
      auto now = clock_->now();
      // The id must be drawn first, because the jitter depends on it. At 600 s the first fire is
      // due after 600 to 659 s. A sum beyond 64 bits saturates, so the next test refuses it
      // instead of seeing a small wrapped value.
      uint64_t first_due = period_with_jitter(id, interval);
      if (first_due > seconds_left(now)) {
        refusal = fmt::format("interval of {} seconds is too long to schedule", interval.count());
      } else {
        (*tasks)[id] =
            ScheduledTask{id, std::move(prompt), interval, recurring, now, add_saturating(now, first_due), 0};
      }
    }
  } catch (const PoisonError&) {
    refusal = kPoisoned;
  }
  if (!refusal.empty()) throw SchedulerError(refusal);
  return id;
}

std::vector<ScheduledTaskInfo> CronScheduler::list_tasks() const {
  std::vector<ScheduledTaskInfo> infos;
  try {
    auto tasks = tasks_.read();
    auto now = clock_->now();
    for (const auto& [id, task] : *tasks) {
      uint64_t due_in = 0;
      // An overdue task stays at 0, since a negative difference would become huge when cast.
      // Rounding down also shows 0 during the last second before the due time.
      if (task.next_fire > now)
        due_in = static_cast<uint64_t>(std::chrono::floor<std::chrono::seconds>(task.next_fire - now).count());
      infos.push_back({task.id, task.prompt, task.interval.count(), task.recurring, task.fire_count, due_in});
    }
  } catch (const PoisonError&) {
    return {};
  }
  // The table is keyed by id, so it is already in id order.
  return infos;
}

bool CronScheduler::cancel_task(const std::string& id) {
  try {
    auto tasks = tasks_.write();
    return tasks->erase(id) > 0;
  } catch (const PoisonError&) {
    return false;
  }
}

void CronScheduler::tick() {
  std::vector<ScheduledFire> due;
  std::set<std::string> retired;
  try {
    auto now = clock_->now();
    auto tasks = tasks_.write();
    for (const auto& [id, task] : *tasks) {
      if (task.next_fire > now) continue;
      due.push_back({id, task.prompt});
      auto age = std::chrono::floor<std::chrono::seconds>(now - task.created_at).count();
      // Age is looked at only when a task is due, so an old recurring task still gets a last fire.
      // With ticks on time, a daily task is found due at ages of just over one, two and three
      // days, and the third retires it.
      if (!task.recurring || age >= static_cast<std::chrono::seconds::rep>(kMaxAgeSecs)) retired.insert(id);
    }
  } catch (const PoisonError&) {
    return;
  }
  if (due.empty()) return;

  try {
    auto tasks = tasks_.write();
    for (auto& fire : due) {
      auto it = tasks->find(fire.task_id);
      // A task cancelled since the first section still fires this once.
      bool counted = fires_->offer(fire) != detail::FireQueue::Offer::Coalesced;
      if (it == tasks->end()) continue;
      auto& task = it->second;
      // A coalesced offer leaves the count alone, yet the task is still rescheduled below;
      // otherwise it would be due again at every tick.
      if (counted) ++task.fire_count;
      // The next due time counts from now, not from the old due time, so missed periods are not
      // made up: with a period of 600 s, a task due at 600 but ticked at 605 comes next at 1205.
      if (task.recurring && !retired.contains(task.id))
        task.next_fire = add_saturating(clock_->now(), period_with_jitter(task.id, task.interval));
    }
    for (const auto& id : retired) tasks->erase(id);
  } catch (const PoisonError&) {
    return;
  }
}

void CronScheduler::start(std::shared_ptr<CronScheduler> scheduler) {
  // Call this once per scheduler, as each call spawns its own tick loop.
  std::weak_ptr<CronScheduler> weak = scheduler;
  scheduler.reset();
  runtime::spawn(tick_loop(std::move(weak)));
}

}  // namespace uruz
