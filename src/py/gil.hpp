// Scoped handling of the interpreter lock. `GilRelease` gives the lock up for the
// life of the scope on a thread that holds it; `GilHold` takes it on any thread
// (an engine thread calling back into Python) and gives it back at the end.
#pragma once

#include <Python.h>

namespace uruz::py {

class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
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

}  // namespace uruz::py
