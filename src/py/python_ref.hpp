// A strong reference to a Python object that engine objects may hold and drop on
// any thread. Dropping it takes the interpreter lock on the dropping thread (or
// leaks the reference when the interpreter is already shutting down, where taking
// the lock is no longer allowed). Copying it also takes the lock.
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
