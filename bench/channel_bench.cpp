// Throughput and latency of the runtime's mpsc channel (capacity 100) between
// tasks on the runtime's workers, fed by 1 and by 4 producers, against a plain
// std::mutex + std::condition_variable queue of the same capacity between as many
// threads, measured in the same run. Counters: throughput_ratio = channel messages
// per second / reference messages per second (higher is better, target >= 1.0);
// latency_ratio = channel median latency / reference median latency (lower is
// better, target <= 1.5), the latency of a message being the time from its send to
// its receipt.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace uruz;
using Clock = std::chrono::steady_clock;
constexpr size_t kCapacity = 100;

// The reference: a bounded queue with a mutex and two condition variables.
class MutexQueue {
 public:
  void push(Clock::time_point v) {
    std::unique_lock lock(m_);
    not_full_.wait(lock, [&] { return q_.size() < kCapacity; });
    q_.push_back(v);
    not_empty_.notify_one();
  }
  std::optional<Clock::time_point> pop() {
    std::unique_lock lock(m_);
    not_empty_.wait(lock, [&] { return !q_.empty() || done_; });
    if (q_.empty()) return std::nullopt;
    auto v = q_.front();
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }
  void finish() {
    std::lock_guard lock(m_);
    done_ = true;
    not_empty_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable not_full_, not_empty_;
  std::deque<Clock::time_point> q_;
  bool done_ = false;
};

struct Figures {
  double seconds = 0;
  double median_latency_ns = 0;
};

double median(std::vector<double>& v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

Figures run_reference(size_t messages, size_t producers) {
  MutexQueue q;
  std::vector<double> latencies;
  latencies.reserve(messages);
  auto start = Clock::now();
  std::thread consumer([&] {
    while (auto v = q.pop()) latencies.push_back(std::chrono::duration<double, std::nano>(Clock::now() - *v).count());
  });
  std::vector<std::thread> senders;
  for (size_t p = 0; p < producers; ++p)
    senders.emplace_back([&] {
      for (size_t i = 0; i < messages / producers; ++i) q.push(Clock::now());
    });
  for (auto& t : senders) t.join();
  q.finish();
  consumer.join();
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.median_latency_ns = median(latencies);
  return f;
}

Figures run_channel(size_t messages, size_t producers) {
  auto [tx, rx] = runtime::channel<Clock::time_point>(kCapacity);
  std::vector<double> latencies;
  latencies.reserve(messages);
  auto start = Clock::now();
  std::vector<std::thread> senders;
  for (size_t p = 0; p < producers; ++p)
    senders.emplace_back([&, tx = tx]() mutable {
      runtime::block_on([](runtime::Sender<Clock::time_point> s, size_t n) -> asio::awaitable<void> {
        for (size_t i = 0; i < n; ++i) co_await s.send(Clock::now());
      }(std::move(tx), messages / producers));
    });
  tx.reset();
  runtime::block_on([](runtime::Receiver<Clock::time_point> r, std::vector<double>& out) -> asio::awaitable<void> {
    while (auto v = co_await r.recv())
      out.push_back(std::chrono::duration<double, std::nano>(Clock::now() - *v).count());
  }(std::move(rx), latencies));
  for (auto& t : senders) t.join();
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.median_latency_ns = median(latencies);
  return f;
}

void BM_MpscAgainstMutexQueue(benchmark::State& state) {
  const size_t messages = static_cast<size_t>(state.range(0));
  const size_t producers = static_cast<size_t>(state.range(1));
  runtime::Runtime::get();
  double ch_s = 0, ref_s = 0, ch_lat = 0, ref_lat = 0;
  for (auto _ : state) {
    Figures ref = run_reference(messages, producers);
    Figures ch = run_channel(messages, producers);
    ref_s += ref.seconds;
    ch_s += ch.seconds;
    ref_lat += ref.median_latency_ns;
    ch_lat += ch.median_latency_ns;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["channel_msgs_per_s"] = messages * n / ch_s;
  state.counters["reference_msgs_per_s"] = messages * n / ref_s;
  state.counters["throughput_ratio"] = (messages * n / ch_s) / (messages * n / ref_s);
  state.counters["channel_median_latency_us"] = ch_lat / n / 1000;
  state.counters["reference_median_latency_us"] = ref_lat / n / 1000;
  state.counters["latency_ratio"] = ch_lat / ref_lat;
}
BENCHMARK(BM_MpscAgainstMutexQueue)
    ->Args({200000, 1})
    ->Args({200000, 4})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
