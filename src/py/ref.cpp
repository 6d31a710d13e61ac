#include "py/ref.hpp"

namespace uruz::py {

void raise(PyObject* type, const std::string& message) {
  // The message whole, with any NUL it quotes; a text that is not UTF-8 has its bad
  // bytes replaced.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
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
