// Owned references to Python objects and the one exception type that says "a
// Python exception is already set". Every helper of the module layer reports a
// failure by setting a Python exception and throwing `Raised`; the slot wrappers of
// type_builder.hpp turn it back into the C-API's error return. Use only with the
// interpreter lock held.
#pragma once

#include <Python.h>

#include <string>
#include <utility>

namespace uruz::py {

// Thrown after a Python exception has been set; carries nothing itself.
struct Raised {};

// Sets `type` with `message` and throws Raised.
[[noreturn]] void raise(PyObject* type, const std::string& message);
// Throws Raised when `object` is null (a C-API call failed and set the exception).
PyObject* check(PyObject* object);

// One strong reference, released on destruction.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference; throws Raised when it is null.
  static Ref steal(PyObject* object) { return Ref(check(object)); }
  // Takes a new reference to a borrowed object (which must not be null).
  static Ref borrow(PyObject* object) {
    Py_INCREF(object);
    return Ref(object);
  }

  Ref(const Ref& other) : object_(other.object_) { Py_XINCREF(object_); }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller (for returning to the interpreter).
  PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace uruz::py
