#include "runtime/caller_first.hpp"

#include "log.hpp"
#include "runtime/runtime_context.hpp"

namespace uruz::runtime {

namespace {
thread_local int t_serving = 0;
}

namespace detail {

void CallerFirstState::serve() {
  // The task's first steps run here as they would on a worker: inside the
  // runtime's context.
  EnterGuard entered;
  ++t_serving;
  struct Leave {
    ~Leave() { --t_serving; }
  } leave;
  while (true) {
    Job job;
    {
      std::lock_guard lock(mutex);
      if (queue.empty()) {
        forwarding = true;
        return;
      }
      job = std::move(queue.front());
      queue.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      log::error("caller-first task step failed: {}", e.what());
    } catch (...) {
      log::error("caller-first task step failed");
    }
  }
}

}  // namespace detail

bool serving_caller_first_task() { return t_serving > 0; }

}  // namespace uruz::runtime
