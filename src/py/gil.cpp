#include "py/gil.hpp"

#include <condition_variable>
#include <mutex>

#include "py/ref.hpp"

namespace uruz::py {

namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable idle;
  bool closed = false;
  size_t inside = 0;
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
    g.idle.wait(lock, [&] { return g.inside == 0; });
  }
  Py_RETURN_NONE;
}

PyMethodDef g_close_gate{"_close_interpreter_gate", close_gate, METH_NOARGS, nullptr};

}  // namespace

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

void install_exit_gate() {
  Ref function = Ref::steal(PyCFunction_New(&g_close_gate, nullptr));
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  Ref registered = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", function.get()));
}

}  // namespace uruz::py
