/*
 * Counts each thread's live guards in a thread-local, so an inner guard's end leaves the outer in
 * force.
 */
#include "runtime/runtime_context.hpp"

namespace uruz::runtime {

namespace {
thread_local int t_entered = 0;
}

EnterGuard::EnterGuard() {
  Runtime::get();
  ++t_entered;
}

EnterGuard::~EnterGuard() { --t_entered; }

bool in_runtime_context() { return t_entered > 0 || Runtime::on_runtime_thread(); }

}  // namespace uruz::runtime
