// A strong reference to a Python object that engine objects may hold and drop on
// any thread. Copying and dropping it take the interpreter lock on the calling
// thread, through the exit gate (py/gil.hpp): once exit has begun, a copy shares the
// original's reference and a drop lets the reference go with the process. Neither
// is undone later, since the gate never opens again.
#pragma once

#include <Python.h>

namespace uruz::py {

class PythonRef {
 public:
  PythonRef() = default;
  // Takes a new reference to `object`; call with the lock held.
  explicit PythonRef(PyObject* object);
  PythonRef(const PythonRef& other);
  PythonRef(PythonRef&& other) noexcept;
  PythonRef& operator=(const PythonRef&) = delete;
  PythonRef& operator=(PythonRef&&) = delete;
  ~PythonRef();

  // The borrowed object; use it only with the lock held.
  PyObject* get() const { return object_; }

 private:
  PyObject* object_ = nullptr;
};

}  // namespace uruz::py
