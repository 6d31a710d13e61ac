#include "py/python_ref.hpp"

#include <utility>

#include "py/gil.hpp"

namespace uruz::py {

namespace {

bool interpreter_alive() { return Py_IsInitialized() && !_Py_IsFinalizing(); }

}  // namespace

PythonRef::PythonRef(PyObject* object) : object_(object) { Py_XINCREF(object_); }

PythonRef::PythonRef(const PythonRef& other) : object_(other.object_) {
  if (!object_) return;
  GilHold hold;
  Py_INCREF(object_);
}

PythonRef::PythonRef(PythonRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}

PythonRef::~PythonRef() {
  if (!object_ || !interpreter_alive()) return;
  GilHold hold;
  Py_DECREF(object_);
}

}  // namespace uruz::py
