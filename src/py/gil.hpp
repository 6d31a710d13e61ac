// The interpreter lock, and the one gate through which a thread comes to it from
// outside the interpreter's own flow: an engine thread calling back into Python
// (`with_gil_unless_exiting`, which `PythonRef` and the callbacks use), and a
// thread coming back from a call that gave the lock up (`GilRelease`).
//
// Why a gate: once the interpreter has begun to finalize, a thread that takes its
// lock is ended by the interpreter with a forced unwind (pthread_exit), which this
// library's frames cannot take: destructors would touch Python objects without the
// lock, noexcept frames call std::terminate, a catch-all that swallows it aborts.
// So the exit handler (`install_exit_gate`, run by `atexit` before finalization)
// closes the gate, and from then on it refuses every thread for good: an engine
// thread does without Python (a callback is skipped, a reference copied or dropped
// is left to the process's end), and a thread coming back from a released lock
// parks until the process ends, as the interpreter leaves a daemon thread. Only the
// thread that ran the exit handler, the one that finalizes, still comes back.
//
// A thread is *inside* from its admission until it has given the lock back (or,
// coming back from a released lock, until it holds it again): while it waits for
// the lock and while this library's code runs under it. The exit handler closes
// the gate, then waits, lock released, until no thread is inside, so that no
// admitted thread is still on its way to the lock when finalization begins. That
// wait is short: what it waits for only converts values. The Python code that a
// callback runs is not waited for, since it may never return (a hook waiting on an
// event nobody sets): `call_python` lets the thread out of the gate for the length
// of the call. When the call returns after the gate has closed, the thread gives
// the lock up and parks; when the interpreter ends the thread during the call, the
// forced unwind stops in `call_python`, which parks the thread there, before the
// unwind reaches any frame of this library. Exit thus abandons such a thread as the
// interpreter abandons a daemon thread.
//
// A host thread in one of this library's methods may run Python code there too
// (`json.dumps` of an argument), and the interpreter ends a daemon thread there as
// anywhere once finalization has begun. Where the module calls Python code itself
// it does so through `call_python`, which parks the thread at the call; Python code
// reached otherwise (an argument's own methods run by a conversion) parks it at the
// method's boundary (`guard`), once the unwind has passed the method's frames.
//
// The gate never opens again. In a child made by fork() it starts afresh, with
// only the forking thread's admissions inside (the parent's other threads do not
// exist there).
#pragma once

#include <Python.h>

#include <cstddef>
#include <utility>

namespace uruz::py {

// Gives the lock up for the life of the scope, on a thread that holds it; at the
// end the thread takes it back through the gate (or parks once exit has begun).
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Takes the lock on any thread, with no gate: only for threads the interpreter
// cannot end (a test's own threads, a thread already inside). Engine threads come
// in through `with_gil_unless_exiting`.
class GilHold {
 public:
  GilHold() : state_(PyGILState_Ensure()) {}
  ~GilHold() { PyGILState_Release(state_); }
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

 private:
  PyGILState_STATE state_;
};

namespace detail {

// Admits the calling thread (one more inside); false once exit has begun.
bool admit();
// The admitted calling thread leaves the gate.
void leave();
// Around Python code run by a thread holding the lock: its admissions out of the
// gate for the call (how many, 0 for a thread that holds none), then back in, or
// (the gate closed meanwhile) the lock given up and the thread parked.
size_t step_out();
void step_back_in(size_t held);
// Never returns.
[[noreturn]] void park_forever();

}  // namespace detail

// Runs `fn` with the lock held on a thread outside the interpreter (an engine
// thread); false, without running it, once exit has begun.
template <class F>
bool with_gil_unless_exiting(F&& fn) {
  if (!detail::admit()) return false;
  struct Leave {
    ~Leave() { detail::leave(); }
  } leave;
  GilHold hold;
  std::forward<F>(fn)();
  return true;
}

// Calls Python code on a thread holding the lock: `call` is a C-API call that may
// run any Python code, giving its new reference or null. On an engine thread
// (inside `with_gil_unless_exiting`) the exit handler does not wait for it, and a
// call that returns after exit has begun parks the thread for good. On any thread,
// when the interpreter ends the thread during the call, the thread parks there.
template <class F>
PyObject* call_python(F&& call) {
  const size_t held = detail::step_out();
  PyObject* result = nullptr;
  try {
    result = std::forward<F>(call)();
  } catch (...) {
    // A C-API call throws nothing of C++: what comes out is the forced unwind by
    // which the interpreter ends this thread (abi::__forced_unwind). It stops here,
    // before this library's frames, never to be finished, and the thread stays as it
    // is (without the lock) until the process ends.
    detail::park_forever();
  }
  detail::step_back_in(held);
  return result;
}

// Registers the exit handler that closes the gate (at module import).
void install_exit_gate();

// Has the interpreter call `function` (no arguments) at exit, through `atexit`.
void call_at_exit(PyMethodDef* function);

}  // namespace uruz::py
