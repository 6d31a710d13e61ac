// Scoped handling of the interpreter lock. `GilRelease` gives the lock up for the
// life of the scope on a thread that holds it; `GilHold` takes it on any thread
// (an engine thread calling back into Python) and gives it back at the end. A
// thread that comes back from `GilRelease` while another thread finalizes the
// interpreter does not take the lock: the interpreter would end it in the middle
// of this library's frames (which cannot be unwound that way); it waits for the
// process to end instead.
// Engine threads go through `with_gil_unless_exiting`, which refuses once the
// interpreter has begun to shut down: a thread that takes the lock then would be
// ended by the interpreter in the middle of engine code.
#pragma once

#include <Python.h>

#include <utility>

namespace uruz::py {

class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

class GilHold {
 public:
  GilHold() : state_(PyGILState_Ensure()) {}
  ~GilHold() { PyGILState_Release(state_); }
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

 private:
  PyGILState_STATE state_;
};

// Admission of engine threads to the interpreter. A pass is refused once the
// interpreter's exit handlers have run; the exit handler waits (lock released)
// for the passes already given out.
class InterpreterPass {
 public:
  InterpreterPass();
  ~InterpreterPass();
  InterpreterPass(const InterpreterPass&) = delete;
  InterpreterPass& operator=(const InterpreterPass&) = delete;
  explicit operator bool() const { return admitted_; }

 private:
  bool admitted_;
};

// Runs `fn` on an engine thread with the interpreter lock held; false, without
// running it, when the interpreter is shutting down.
template <class F>
bool with_gil_unless_exiting(F&& fn) {
  InterpreterPass pass;
  if (!pass) return false;
  GilHold hold;
  std::forward<F>(fn)();
  return true;
}

// Registers the exit handler that closes the admission (at module import).
void install_exit_gate();

// Has the interpreter call `function` (no arguments) at exit, through `atexit`.
void call_at_exit(PyMethodDef* function);

}  // namespace uruz::py
