#include "py/ref.hpp"

namespace uruz::py {

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw Raised{};
}

PyObject* check(PyObject* object) {
  if (!object) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "a Python C-API call failed without an exception");
    throw Raised{};
  }
  return object;
}

}  // namespace uruz::py
