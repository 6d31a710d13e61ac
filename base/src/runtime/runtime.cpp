/*
 * Builds the shared runtime on first use and starts its two kinds of detached threads.
 * Asynchronous tasks go through `spawn` onto a strand and run on whichever worker is inside
 * `io_.run()`; blocking jobs go through `post_blocking` into a queue whose threads are started on
 * demand and leave when idle. Each thread sets its own thread-local flag before taking work, and
 * the `on_..._thread` queries read those flags.
 */
#include "runtime/runtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <latch>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "log.hpp"

namespace uruz::runtime {

namespace {
thread_local bool t_on_worker = false;
thread_local bool t_on_blocking = false;
constexpr const char* kThreadName = "rir-uruz-worker";
constexpr size_t kMaxBlockingThreads = 512;
constexpr auto kBlockingIdle = std::chrono::seconds(10);

// A write to a pipe whose reader is gone (a child that closed its input or died)
// fails with EPIPE on the runtime's threads instead of raising SIGPIPE, whose
// default ends the host.
void block_broken_pipe_signal() {
  // The mask belongs to the calling thread alone, so every worker and pool thread calls this as it
  // starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::once_flag g_once;
// Kept apart from the once flag so that `started` can look without building; set only after the
// constructor has returned.
std::atomic<Runtime*> g_runtime{nullptr};
std::atomic<bool> g_forked_after_start{false};

// Run in the child of every fork() once the runtime is built (pthread_atfork).
void mark_forked_child() { g_forked_after_start.store(true, std::memory_order_relaxed); }
}  // namespace

size_t usable_cpus() {
  // The affinity mask comes first because it can be smaller than the machine: a process pinned to
  // 2 of 16 CPUs gets 2.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

// `mutex` guards all the other fields. `threads` counts live threads, `idle` those inside the
// timed wait.
struct Runtime::BlockingPool {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> jobs;
  size_t threads = 0;
  size_t idle = 0;

  void post(std::function<void()> job) {
    std::unique_lock lock(mutex);
    jobs.push_back(std::move(job));
    if (idle > 0) ready.notify_one();
    // A notified thread still counts as idle until it retakes the lock, so idle is compared with
    // the queue length: 1 idle and 2 queued jobs start another thread. At the limit the job stays
    // queued for the next free thread.
    if (idle < jobs.size() && threads < kMaxBlockingThreads) {
      ++threads;
      std::thread([this] { run(); }).detach();
    }
  }

  void run() {
    pthread_setname_np(pthread_self(), kThreadName);
    block_broken_pipe_signal();
    t_on_blocking = true;
    std::unique_lock lock(mutex);
    while (true) {
      if (jobs.empty()) {
        ++idle;
        // False only when the time ran out with the queue still empty; a job posted at the last
        // moment is still taken.
        bool woke = ready.wait_for(lock, kBlockingIdle, [this] { return !jobs.empty(); });
        --idle;
        if (!woke) {
          --threads;
          return;
        }
      }
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        log::error("blocking job failed: {}", e.what());
      } catch (...) {
        log::error("blocking job failed");
      }
      // Destroys what the job captured before locking, since a destructor there may itself post a
      // job.
      job = nullptr;
      lock.lock();
    }
  }
};

Runtime::Runtime()
    : io_(static_cast<int>(2 * usable_cpus())),
      guard_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor())),
      pool_(new BlockingPool) {
  workers_ = 2 * usable_cpus();
  // The constructor returns once every worker runs under its name.
  std::latch started(static_cast<std::ptrdiff_t>(workers_));
  for (size_t i = 0; i < workers_; ++i) {
    std::thread([this, &started] {
      pthread_setname_np(pthread_self(), kThreadName);
      block_broken_pipe_signal();
      t_on_worker = true;
      started.count_down();
      // An exception from a handler leaves `run()` but does not stop the context, so the worker
      // simply enters it again.
      while (true) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          log::error("runtime worker caught an escaped exception: {}", e.what());
        } catch (...) {
          log::error("runtime worker caught an escaped exception");
        }
      }
    }).detach();
  }
  started.wait();
}

Runtime& Runtime::get() {
  Runtime* rt = g_runtime.load(std::memory_order_acquire);
  if (rt) return *rt;
  std::call_once(g_once, [] {
    // Before the first thread starts, so that no fork escapes the mark.
    pthread_atfork(nullptr, nullptr, mark_forked_child);
    // The release store pairs with the acquire loads, so a thread that sees the pointer sees the
    // finished runtime.
    g_runtime.store(new Runtime(), std::memory_order_release);
  });
  return *g_runtime.load(std::memory_order_acquire);
}

bool Runtime::started() { return g_runtime.load(std::memory_order_acquire) != nullptr; }

bool Runtime::forked_after_start() { return g_forked_after_start.load(std::memory_order_relaxed); }

void Runtime::post_blocking(std::function<void()> job) { pool_->post(std::move(job)); }

bool Runtime::on_worker_thread() { return t_on_worker; }

bool Runtime::on_runtime_thread() { return t_on_worker || t_on_blocking; }

void spawn(asio::awaitable<void> task) { spawn(Runtime::get().executor(), std::move(task)); }

void spawn(Executor executor, asio::awaitable<void> task) {
  asio::co_spawn(asio::make_strand(executor), std::move(task), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      // A cancelled task ends with operation_aborted, an ordinary end that is not logged.
      if (e.code() != asio::error::operation_aborted) log::error("background task failed: {}", e.what());
    } catch (const std::exception& e) {
      log::error("background task failed: {}", e.what());
    } catch (...) {
      log::error("background task failed");
    }
  });
}

}  // namespace uruz::runtime
