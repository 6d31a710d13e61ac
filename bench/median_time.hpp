// Timing for the benchmarks: the median wall time of several runs of a piece of
// work, after one warm-up run (page cache, allocator).
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace uruz::bench {

inline double median_seconds(int runs, const std::function<void()>& fn) {
  using Clock = std::chrono::steady_clock;
  fn();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    fn();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace uruz::bench
