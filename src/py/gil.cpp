#include "py/gil.hpp"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "py/ref.hpp"

namespace uruz::py {

namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable idle;
  bool closed = false;
  size_t inside = 0;
  // The thread that ran the exit handler: the one that finalizes the interpreter.
  std::thread::id finalizer;
};

// Engine threads may still come after static destruction began: never destroyed.
// A forked child replaces it (the old one may be locked by a thread that is gone).
Gate* g_gate = new Gate;

// How many admissions the calling thread holds (nested ones included).
thread_local size_t t_admitted = 0;

// The forking thread is the child's only thread: the only one inside (and the
// finalizer still, if it was one).
void renew_gate_in_child() {
  Gate* fresh = new Gate;
  fresh->closed = g_gate->closed;
  fresh->finalizer = g_gate->finalizer;
  fresh->inside = t_admitted;
  g_gate = fresh;
}

PyObject* close_gate(PyObject*, PyObject*) {
  {
    GilRelease release;
    Gate& g = *g_gate;
    std::unique_lock lock(g.mutex);
    g.closed = true;
    g.finalizer = std::this_thread::get_id();
    g.idle.wait(lock, [&] { return g.inside == 0; });
  }
  Py_RETURN_NONE;
}

PyMethodDef g_close_gate{"_close_interpreter_gate", close_gate, METH_NOARGS, nullptr};

enum class Way { Admitted, Finalizer, Refused };

// The calling thread's way in: admitted (one more inside) while the gate is open;
// once it has closed, refused, except for the thread that finalizes the interpreter
// when `finalizer_passes` (it comes in uncounted: nobody waits for it to leave).
Way enter(bool finalizer_passes) {
  Gate& g = *g_gate;
  std::lock_guard lock(g.mutex);
  if (g.closed) return finalizer_passes && g.finalizer == std::this_thread::get_id() ? Way::Finalizer : Way::Refused;
  if (!Py_IsInitialized() || _Py_IsFinalizing()) return Way::Refused;
  ++g.inside;
  ++t_admitted;
  return Way::Admitted;
}

}  // namespace

namespace detail {

bool admit() { return enter(false) == Way::Admitted; }

void leave() {
  Gate& g = *g_gate;
  std::lock_guard lock(g.mutex);
  --t_admitted;
  if (--g.inside == 0) g.idle.notify_all();
}

size_t step_out() {
  size_t held = t_admitted;
  if (held == 0) return 0;
  Gate& g = *g_gate;
  std::lock_guard lock(g.mutex);
  t_admitted = 0;
  g.inside -= held;
  if (g.inside == 0) g.idle.notify_all();
  return held;
}

void step_back_in(size_t held) {
  if (held == 0) return;
  {
    Gate& g = *g_gate;
    std::lock_guard lock(g.mutex);
    if (!g.closed) {
      g.inside += held;
      t_admitted = held;
      return;
    }
  }
  PyEval_SaveThread();
  park_forever();
}

void park_forever() {
  for (;;) ::pause();
}

}  // namespace detail

GilRelease::~GilRelease() {
  const Way way = enter(true);
  if (way == Way::Refused) detail::park_forever();
  PyEval_RestoreThread(state_);
  if (way == Way::Admitted) detail::leave();
}

void call_at_exit(PyMethodDef* function) {
  Ref callable = Ref::steal(PyCFunction_New(function, nullptr));
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  Ref registered = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", callable.get()));
}

void install_exit_gate() {
  pthread_atfork(nullptr, nullptr, renew_gate_in_child);
  call_at_exit(&g_close_gate);
}

}  // namespace uruz::py
