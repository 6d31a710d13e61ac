// The lane queue against a plain thread pool with the same lanes (per-lane
// priority queues, the same concurrency limits, a worker taking the most urgent
// lane with a free slot as soon as work arrives), in one run: submit->start and
// submit->result p50/p99 of single commands and of bursts of 1, 8 and 64, for no-op
// and 5 ms commands; throughput per lane; and the CPU of 100 idle queues, then
// after releasing them. The queue's 10 ms pass is part of its contract, so the aims
// are about what it adds above that:
//   5 ms commands, singly: p50 <= 2.2x and p99 <= 3x the pool's submit->result;
//   a burst of 64 no-ops done within 1.15x of 64 passes (640 ms);
//   100 idle queues <= 3% of one core, and nothing once released.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lane/manager.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace {

using namespace uruz;
using namespace uruz::lane;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One row describes a lane to both sides: the queue is given all three fields, while the pool
// reads only max and knows a lane by its position.
struct LaneSpec {
  const char* id;
  size_t max;
  uint8_t priority;
};
// Keep the rows in order of urgency, since the pool scans them from the top and never looks at
// priority. Row 1 must stay "query": run() addresses that lane by index for the pool and by name
// for the queue.
constexpr LaneSpec kLanes[] = {{"control", 2, 0}, {"query", 4, 1}, {"skill", 2, 2}, {"prompt", 1, 3}};
constexpr auto kWork = milliseconds(5);

// When one command was submitted, started and answered.
struct Times {
  // The three stamps come from different threads, so read them only after the round's latch has
  // been waited for.
  Clock::time_point submitted, started, answered;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy to sort and picks index floor(n * p), capped at the last element, without
// interpolation. With 150 values p50 is index 75 and p99 is index 148; with 64 values p99 is index
// 63, the maximum. `v` must not be empty.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p))];
}

struct Latencies {
  double start_p50, start_p99, result_p50, result_p99;
  double burst_ms;  // first submission to last answer, median over the rounds
};

// Start and result times of all rounds go into one pool of samples, while each round gives a
// single burst time. There must be at least one round, and no round may be empty, because front()
// seeds the minimum and maximum.
Latencies summarise(const std::vector<std::vector<Times>>& rounds) {
  std::vector<double> start, result, bursts;
  for (const auto& round : rounds) {
    Clock::time_point first = round.front().submitted, last = round.front().answered;
    for (const auto& t : round) {
      start.push_back(ms(t.started - t.submitted));
      result.push_back(ms(t.answered - t.submitted));
      first = std::min(first, t.submitted);
      last = std::max(last, t.answered);
    }
    bursts.push_back(ms(last - first));
  }
  return {percentile(start, 0.5), percentile(start, 0.99), percentile(result, 0.5), percentile(result, 0.99),
          percentile(bursts, 0.5)};
}

// ---- the reference: a plain pool ----

class PlainPool {
 public:
  // Starts one worker per slot, 2 + 4 + 2 + 1 = 9, so a lane with a free slot never waits because
  // the threads are busy elsewhere.
  PlainPool() {
    size_t threads = 0;
    for (const auto& shape : kLanes) {
      lanes_.push_back({shape.max, 0, {}});
      threads += shape.max;
    }
    for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  // A running job is finished before its worker joins, but jobs still queued are dropped. The flag
  // is set under the mutex so that a worker about to wait cannot miss the wake-up.
  ~PlainPool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    ready_.notify_all();
    for (auto& w : workers_) w.join();
  }
  // `lane` is an index into kLanes. Waking one worker is enough: if the lane is full that worker
  // goes back to waiting, and the job is picked up when a running one ends and notifies.
  void submit(size_t lane, std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      lanes_[lane].jobs.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  struct Lane {
    // `active` counts jobs taken off the queue and not yet finished; it is guarded by the mutex
    // and stays at or below `max`.
    size_t max, active;
    std::deque<std::function<void()>> jobs;
  };
  // Under the mutex: the most urgent lane with a job and a free slot.
  Lane* next() {
    for (auto& lane : lanes_)
      if (!lane.jobs.empty() && lane.active < lane.max) return &lane;
    return nullptr;
  }
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      Lane* lane = nullptr;
      // The predicate also stores the chosen lane, and the mutex is held from there until the job
      // is taken, so the choice cannot go stale. When stopping, `lane` may still be null, hence
      // the check of stop_ before it is used.
      ready_.wait(lock, [&] { return stop_ || (lane = next()) != nullptr; });
      if (stop_) return;
      auto job = std::move(lane->jobs.front());
      lane->jobs.pop_front();
      // The slot is claimed before unlocking; otherwise another worker could exceed the lane's
      // limit while this job runs.
      ++lane->active;
      lock.unlock();
      job();
      lock.lock();
      --lane->active;
      ready_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  bool stop_ = false;
  // Filled only in the constructor: workers keep a Lane pointer while the mutex is released, and
  // growing the vector would invalidate it.
  std::vector<Lane> lanes_;
  std::vector<std::thread> workers_;
};

// The jobs refer to this function's locals, which is sound only because it waits for the latch
// before returning. `i` is captured by value since the loop moves on before the job runs.
std::vector<Times> pool_round(PlainPool& pool, size_t lane, size_t burst, bool sleeps) {
  std::vector<Times> times(burst);
  std::latch done(static_cast<std::ptrdiff_t>(burst));
  for (size_t i = 0; i < burst; ++i) {
    times[i].submitted = Clock::now();
    pool.submit(lane, [&, i] {
      times[i].started = Clock::now();
      if (sleeps) std::this_thread::sleep_for(kWork);
      // Stamped inside the job, so the pool's result time holds no handover back to a receiver,
      // unlike the queue's.
      times[i].answered = Clock::now();
      done.count_down();
    });
  }
  done.wait();
  return times;
}

// ---- the lane queue ----

class TimedCommand final : public Command {
 public:
  TimedCommand(Times* times, bool sleeps) : times_(times), sleeps_(sleeps) {}
  boost::asio::awaitable<Json> execute() override {
    times_->started = Clock::now();
    // Suspends the coroutine for the same time the pool's job blocks its thread.
    if (sleeps_) co_await runtime::sleep(kWork);
    co_return Json(nullptr);
  }
  std::string command_type() const override { return "bench"; }

 private:
  // Not owned; points into the vector of queue_round, which outlives the command by waiting for
  // every answer.
  Times* times_;
  bool sleeps_;
};

// The receiver is taken by value so that it lives in the coroutine. The outcome is not inspected,
// so a failed command would count as answered too. The count-down comes last, because afterwards
// `times` and `done` may be gone.
boost::asio::awaitable<void> await_answer(OutcomeReceiver receiver, Times* times, std::latch* done) {
  co_await receiver.recv();
  times->answered = Clock::now();
  done->count_down();
}

std::shared_ptr<QueueManager> make_manager() {
  QueueManagerBuilder builder{EventEmitter(100)};
  for (const auto& shape : kLanes) builder.with_lane(shape.id, LaneConfig(1, shape.max), shape.priority);
  auto manager = runtime::block_on(builder.build());
  manager->start();
  return manager;
}

// Submissions run one after another, and the time spent in submit counts towards that command's
// latency. Each answer is awaited in its own coroutine, so it is stamped on arrival and not in
// submission order.
std::vector<Times> queue_round(QueueManager& manager, const char* lane, size_t burst, bool sleeps) {
  std::vector<Times> times(burst);
  std::latch done(static_cast<std::ptrdiff_t>(burst));
  for (size_t i = 0; i < burst; ++i) {
    times[i].submitted = Clock::now();
    auto receiver = runtime::block_on(manager.submit(lane, std::make_unique<TimedCommand>(&times[i], sleeps)));
    runtime::spawn(await_answer(std::move(receiver), &times[i], &done));
  }
  done.wait();
  return times;
}

// Seconds of CPU the process used.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Percent of one core used over `wall`.
double core_percent_over(Clock::duration wall) {
  const double before = cpu_seconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(wall);
  // Divides by the time measured, as a sleep can overrun: 0.02 s of CPU over 2 s gives 1%.
  return 100.0 * (cpu_seconds() - before) / std::chrono::duration<double>(Clock::now() - start).count();
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

int run() {
  runtime::Runtime::get();
  PlainPool pool;
  auto manager = make_manager();
  std::this_thread::sleep_for(milliseconds(50));

  std::printf("%-22s %10s %10s %10s %10s %10s\n", "case (ms)", "start p50", "start p99", "result p50", "result p99",
              "burst");
  // The fixed seed repeats the same arrival offsets on each run; 0 to 9999 us covers one 10 ms
  // pass evenly.
  std::mt19937 random(32);
  std::uniform_int_distribution<int> spread(0, 9999);
  auto arrival = [&spread](std::mt19937& r) { return std::chrono::microseconds(spread(r)); };
  double single_p50_ratio = 0, single_p99_ratio = 0, burst64_noop_ms = 0;
  for (bool sleeps : {false, true}) {
    for (size_t burst : {size_t{1}, size_t{8}, size_t{64}}) {
      // Fewer rounds for larger bursts still give 150, 64 and 192 samples, but the burst median
      // then rests on only 8 or 3 rounds.
      const int rounds = burst == 1 ? 150 : burst == 8 ? 8 : 3;
      std::vector<std::vector<Times>> q, p;
      for (int r = 0; r < rounds; ++r) {
        // Work arrives at no particular moment of the queue's 10 ms cycle.
        std::this_thread::sleep_for(arrival(random));
        p.push_back(pool_round(pool, 1, burst, sleeps));
        std::this_thread::sleep_for(arrival(random));
        q.push_back(queue_round(*manager, "query", burst, sleeps));
      }
      const Latencies lq = summarise(q), lp = summarise(p);
      const std::string name = std::string(sleeps ? "5 ms" : "no-op") + " burst " + std::to_string(burst);
      std::printf("%-22s %10.2f %10.2f %10.2f %10.2f %10.2f\n", ("queue " + name).c_str(), lq.start_p50, lq.start_p99,
                  lq.result_p50, lq.result_p99, lq.burst_ms);
      std::printf("%-22s %10.2f %10.2f %10.2f %10.2f %10.2f\n", ("pool  " + name).c_str(), lp.start_p50, lp.start_p99,
                  lp.result_p50, lp.result_p99, lp.burst_ms);
      if (sleeps && burst == 1) {
        single_p50_ratio = lq.result_p50 / lp.result_p50;
        single_p99_ratio = lq.result_p99 / lp.result_p99;
      }
      if (!sleeps && burst == 64) burst64_noop_ms = lq.burst_ms;
    }
  }

  std::printf("\nthroughput per lane (no-op commands per second, 100 at once)\n");
  for (size_t i = 0; i < std::size(kLanes); ++i) {
    auto q = queue_round(*manager, kLanes[i].id, 100, false);
    auto p = pool_round(pool, i, 100, false);
    auto rate = [](const std::vector<Times>& t) {
      Clock::time_point first = t.front().submitted, last = t.front().answered;
      for (const auto& x : t) {
        first = std::min(first, x.submitted);
        last = std::max(last, x.answered);
      }
      // The 100 must match the burst size passed to both rounds above.
      return 100.0 / std::chrono::duration<double>(last - first).count();
    };
    std::printf("  %-8s queue %10.1f   pool %12.1f\n", kLanes[i].id, rate(q), rate(p));
  }
  // Released before the baseline is taken, so that this queue's own passes are not counted in it.
  manager.reset();

  std::this_thread::sleep_for(milliseconds(100));
  const double baseline = core_percent_over(milliseconds(1000));
  std::vector<std::shared_ptr<QueueManager>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(make_manager());
  const double with_idle = core_percent_over(milliseconds(2000));
  // Read while the managers are still held; clearing the vector drops the references kept here.
  const size_t running = CommandQueue::running_schedulers();
  idle.clear();
  std::this_thread::sleep_for(milliseconds(100));
  const double released = core_percent_over(milliseconds(1000));
  std::printf("\nCPU, %% of one core: nothing %.2f, 100 idle queues %.2f (%zu schedulers), released %.2f (%zu)\n",
              baseline, with_idle, running, released, CommandQueue::running_schedulers());

  std::printf("\naims\n");
  std::printf("  5 ms single, result p50 ratio %.2f (<= 2.2): %s\n", single_p50_ratio,
              verdict(single_p50_ratio <= 2.2));
  std::printf("  5 ms single, result p99 ratio %.2f (<= 3.0): %s\n", single_p99_ratio,
              verdict(single_p99_ratio <= 3.0));
  std::printf("  burst of 64 no-ops %.1f ms (<= %.1f): %s\n", burst64_noop_ms, 1.15 * 640,
              verdict(burst64_noop_ms <= 1.15 * 640));
  // The baseline is subtracted so that only the queues' own share is judged.
  const double idle_cost = with_idle - baseline;
  std::printf("  100 idle queues %.2f%% of a core (<= 3): %s\n", idle_cost, verdict(idle_cost <= 3.0));
  std::printf("  released: %zu schedulers, %.2f%% above nothing: %s\n", CommandQueue::running_schedulers(),
              released - baseline, verdict(CommandQueue::running_schedulers() == 0 && released - baseline < 0.5));
  // A missed aim shows only in the printed text; the exit status stays 0 unless an exception
  // reaches main.
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lane_queue_bench: %s\n", e.what());
    return 1;
  }
}
