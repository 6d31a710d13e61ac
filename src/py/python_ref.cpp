/*
 * Keeps the reference count right for holders on different threads; a move only passes the pointer
 * on and leaves null behind, so it touches no count and needs no lock.
 */
#include "py/python_ref.hpp"

#include <utility>

#include "py/gil.hpp"

namespace uruz::py {

PythonRef::PythonRef(PyObject* object) : object_(object) { Py_XINCREF(object_); }

PythonRef::PythonRef(const PythonRef& other) : object_(other.object_) {
  if (object_) with_gil_unless_exiting([&] { Py_INCREF(object_); });
}

PythonRef::PythonRef(PythonRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}

PythonRef::~PythonRef() {
  if (object_) with_gil_unless_exiting([&] { Py_DECREF(object_); });
}

}  // namespace uruz::py
