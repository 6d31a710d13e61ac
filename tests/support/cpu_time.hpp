// Timing for tests that bound how time grows with the input: this thread's CPU
// time, which, unlike the time on the clock, does not grow with the load of the
// machine.
#pragma once

#include <time.h>

#include <algorithm>
#include <utility>

namespace uruz::testing {

inline double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The fastest of five runs of `a` and of `b`, in seconds of this thread's CPU
// time; they take turns.
template <class A, class B>
std::pair<double, double> fastest(A&& a, B&& b) {
  auto seconds = [](auto& f) {
    const double start = thread_cpu_seconds();
    f();
    return thread_cpu_seconds() - start;
  };
  std::pair<double, double> best{1e9, 1e9};
  for (int i = 0; i < 5; ++i) {
    best.first = std::min(best.first, seconds(a));
    best.second = std::min(best.second, seconds(b));
  }
  return best;
}

}  // namespace uruz::testing
