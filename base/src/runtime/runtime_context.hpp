// Whether the calling thread is inside the shared runtime's context: it is when it
// is one of the runtime's own threads (a worker or a blocking-pool thread) or while
// it holds an EnterGuard. The blocking forms of engine calls that make parts on
// the runtime (opening a session, a file session store) leave those parts out on
// a thread outside it. Any thread.
#pragma once

#include "runtime/runtime.hpp"

namespace uruz::runtime {

// Marks the calling thread as inside the runtime's context for the guard's life
// (building the runtime if needed). Guards nest. Not movable: it belongs to the
// thread that made it.
class EnterGuard {
 public:
  EnterGuard();
  ~EnterGuard();
  EnterGuard(const EnterGuard&) = delete;
  EnterGuard& operator=(const EnterGuard&) = delete;
};

// True on a runtime thread or under an EnterGuard of this thread.
bool in_runtime_context();

}  // namespace uruz::runtime
