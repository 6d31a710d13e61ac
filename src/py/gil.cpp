#include "py/gil.hpp"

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
  // The thread that ran the exit handlers: the one that finalizes the interpreter.
  std::thread::id finalizer;
};

Gate& gate() {
  // Engine threads may still ask after static destruction began: never destroyed.
  static Gate* g = new Gate;
  return *g;
}

PyObject* close_gate(PyObject*, PyObject*) {
  {
    GilRelease release;
    Gate& g = gate();
    std::unique_lock lock(g.mutex);
    g.closed = true;
    g.finalizer = std::this_thread::get_id();
    g.idle.wait(lock, [&] { return g.inside == 0; });
  }
  Py_RETURN_NONE;
}

PyMethodDef g_close_gate{"_close_interpreter_gate", close_gate, METH_NOARGS, nullptr};

}  // namespace

GilRelease::~GilRelease() {
  if (_Py_IsFinalizing()) {
    Gate& g = gate();
    bool finalizer = false;
    {
      std::lock_guard lock(g.mutex);
      finalizer = g.finalizer == std::this_thread::get_id();
    }
    if (!finalizer)
      for (;;) ::pause();
  }
  PyEval_RestoreThread(state_);
}

InterpreterPass::InterpreterPass() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  admitted_ = !g.closed && !_Py_IsFinalizing();
  if (admitted_) ++g.inside;
}

InterpreterPass::~InterpreterPass() {
  if (!admitted_) return;
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  if (--g.inside == 0) g.idle.notify_all();
}

void call_at_exit(PyMethodDef* function) {
  Ref callable = Ref::steal(PyCFunction_New(function, nullptr));
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  Ref registered = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", callable.get()));
}

void install_exit_gate() { call_at_exit(&g_close_gate); }

}  // namespace uruz::py
