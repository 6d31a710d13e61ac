// Conversions between Python values and the plain C++ values of the module's
// records. Every conversion from Python names the argument it converts: a wrong
// type raises TypeError "argument '<name>': <reason>", an int out of the target's
// range the interpreter's OverflowError. Use only with the interpreter lock held.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py/ref.hpp"

namespace uruz::py {

// The Python type name of `object` ("int", "NoneType", ...).
std::string type_name(PyObject* object);

// Raises TypeError "argument '<arg>': <reason>".
[[noreturn]] void argument_error(const char* arg, const std::string& reason);
// Raises the conversion error of `object` not being a `target`:
// "argument '<arg>': '<type>' object cannot be converted to '<target>'".
[[noreturn]] void conversion_error(const char* arg, PyObject* object, const char* target);

// Python to C++. Each overload fills `out` or raises; `out` is untouched on failure.
void from_py(PyObject* value, const char* arg, std::string& out);
void from_py(PyObject* value, const char* arg, bool& out);
void from_py(PyObject* value, const char* arg, uint64_t& out);
void from_py(PyObject* value, const char* arg, uint32_t& out);
void from_py(PyObject* value, const char* arg, float& out);
void from_py(PyObject* value, const char* arg, double& out);
// Any sequence whose items are all str, except a str itself.
void from_py(PyObject* value, const char* arg, std::vector<std::string>& out);
// The name of the class that wraps the record T, for the records other objects
// hold by value (a nested configuration). A record of the module names its class
// in `kClassName`; an engine record that a class wraps as it is gets a
// specialisation beside that class:
//   template <> struct ValueClass<uruz::SearchHealthConfig> {
//     static constexpr const char* name = "SearchHealthConfig";
//   };
template <class T>
struct ValueClass {};

template <class T>
requires requires { T::kClassName; }
struct ValueClass<T> {
  static constexpr const char* name = T::kClassName;
};

template <class T>
concept ValueRecord = requires {
  ValueClass<T>::name;
};

// An instance of T's class, copied (defined in py/type_builder.hpp). Declared here
// so that the templates below find them for records of any namespace.
template <ValueRecord T>
void from_py(PyObject* value, const char* arg, T& out);
template <ValueRecord T>
Ref to_py(const T& value);

// None clears; anything else converts as T.
template <class T>
void from_py(PyObject* value, const char* arg, std::optional<T>& out) {
  if (value == Py_None) {
    out.reset();
    return;
  }
  T converted{};
  from_py(value, arg, converted);
  out = std::move(converted);
}

// Converts `value` to T (see from_py).
template <class T>
T extract(PyObject* value, const char* arg) {
  T out{};
  from_py(value, arg, out);
  return out;
}

// Texts the system hands to the OS: paths, programs, arguments, environment
// entries. The OS takes a NUL for a text's end and would act on a shorter one, so
// a text holding U+0000 is refused with ValueError "embedded null character in
// <arg>", as Python's own os functions refuse it.
void refuse_nul(std::string_view text, const char* arg);
void refuse_nul(const std::vector<std::string>& texts, const char* arg);
template <class T>
void refuse_nul(const std::optional<T>& value, const char* arg) {
  if (value) refuse_nul(*value, arg);
}

// extract<T> of such a text (or texts).
template <class T>
T extract_os_text(PyObject* value, const char* arg) {
  T out = extract<T>(value, arg);
  refuse_nul(out, arg);
  return out;
}

// C++ to Python; each returns a new reference. Text that is not valid UTF-8 has
// its bad bytes replaced by U+FFFD.
Ref to_py(std::string_view text);
Ref to_py(const std::string& text);
Ref to_py(bool value);
Ref to_py(uint64_t value);
Ref to_py(uint32_t value);
Ref to_py(int32_t value);
Ref to_py(int64_t value);
Ref to_py(float value);
Ref to_py(double value);
Ref to_py(const std::vector<std::string>& items);
template <class T>
Ref to_py(const std::optional<T>& value) {
  if (!value) return Ref::borrow(Py_None);
  return to_py(*value);
}

}  // namespace uruz::py
