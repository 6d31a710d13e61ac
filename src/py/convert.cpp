/*
 * Checks Python values and converts them to C++ and back, ending a failed conversion from Python
 * with a throw. The from_py overloads write `out` only after their last check. Narrow numbers go
 * through the wide overload first, and a list sends its items through extract, which comes back to
 * the str overload. In the other direction, to_py wraps the interpreter's object in a Ref, and the
 * list overload passes each item's reference on to the list.
 */
#include "py/convert.hpp"

#include <limits>

#include <fmt/format.h>

namespace uruz::py {

std::string type_name(PyObject* object) {
  std::string_view name = Py_TYPE(object)->tp_name;
  // Only the part after the last dot is kept: "datetime.date" gives "date", while "int" has no dot
  // and stays whole.
  auto dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

void argument_error(const char* arg, const std::string& reason) {
  raise(PyExc_TypeError, fmt::format("argument '{}': {}", arg, reason));
}

void conversion_error(const char* arg, PyObject* object, const char* target) {
  argument_error(arg, fmt::format("'{}' object cannot be converted to '{}'", type_name(object), target));
}

namespace {

// The TypeError or OverflowError the interpreter set while converting `arg`,
// re-raised with the argument's name in front of a TypeError's text.
[[noreturn]] void rethrow_named(const char* arg) {
  // Anything but a TypeError, such as an OverflowError, stays pending as it is and goes on without
  // the argument's name.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw Raised{};
  PyObject *type, *value, *traceback;
  // Fetching clears the pending error and hands over its references, so each goes into a Ref;
  // value and traceback may be null.
  PyErr_Fetch(&type, &value, &traceback);
  Ref type_ref = Ref::steal(type), traceback_ref = traceback ? Ref::steal(traceback) : Ref();
  std::string reason = "conversion failed";
  if (value) {
    Ref value_ref = Ref::steal(value);
    if (PyObject* text = PyObject_Str(value_ref.get())) {
      Ref text_ref = Ref::steal(text);
      Py_ssize_t size = 0;
      if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) reason.assign(utf8, static_cast<size_t>(size));
      else PyErr_Clear();
    } else {
      // An error from making the text must not stay pending under the TypeError raised below; the
      // default reason stands.
      PyErr_Clear();
    }
  }
  argument_error(arg, reason);
}

[[noreturn]] void out_of_range() { raise(PyExc_OverflowError, "out of range integral type conversion attempted"); }

}  // namespace

void from_py(PyObject* value, const char* arg, std::string& out) {
  if (!PyUnicode_Check(value)) conversion_error(arg, value, "str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (!data) throw Raised{};
  out.assign(data, static_cast<size_t>(size));
}

void from_py(PyObject* value, const char* arg, bool& out) {
  if (!PyBool_Check(value)) conversion_error(arg, value, "bool");
  out = value == Py_True;
}

void from_py(PyObject* value, const char* arg, uint64_t& out) {
  if (!PyLong_Check(value)) {
    argument_error(arg, fmt::format("'{}' object cannot be interpreted as an integer", type_name(value)));
  }
  unsigned long long n = PyLong_AsUnsignedLongLong(value);
  // 2**64 - 1 equals the failure marker, so only a pending error tells them apart.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_named(arg);
  out = n;
}

void from_py(PyObject* value, const char* arg, uint32_t& out) {
  uint64_t wide = 0;
  from_py(value, arg, wide);
  // 4294967295 still fits; 4294967296 is refused rather than wrapped to 0.
  if (wide > std::numeric_limits<uint32_t>::max()) out_of_range();
  out = static_cast<uint32_t>(wide);
}

void from_py(PyObject* value, const char* arg, double& out) {
  double d = PyFloat_AsDouble(value);
  // -1.0 is also a valid result, hence the second test.
  if (d == -1.0 && PyErr_Occurred()) rethrow_named(arg);
  out = d;
}

void from_py(PyObject* value, const char* arg, float& out) {
  double d = 0;
  from_py(value, arg, d);
  out = static_cast<float>(d);
}

void from_py(PyObject* value, const char* arg, std::vector<std::string>& out) {
  // A str is itself a sequence: "abc" would otherwise become three items.
  if (PyUnicode_Check(value)) argument_error(arg, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(value)) conversion_error(arg, value, "Sequence");
  // A list or tuple comes back as itself, anything else as a new list; `seq` keeps the items alive
  // during the loop.
  Ref seq = Ref::steal(PySequence_Fast(value, "expected a sequence"));
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  // Gathered apart from `out`, so a bad item halfway leaves the caller's vector as it was.
  std::vector<std::string> items;
  items.reserve(static_cast<size_t>(n));
  PyObject** elements = PySequence_Fast_ITEMS(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) items.push_back(extract<std::string>(elements[i], arg));
  out = std::move(items);
}

void refuse_nul(std::string_view text, const char* arg) {
  if (text.find('\0') != std::string_view::npos)
    raise(PyExc_ValueError, fmt::format("embedded null character in {}", arg));
}

void refuse_nul(const std::vector<std::string>& texts, const char* arg) {
  for (const auto& text : texts) refuse_nul(text, arg);
}

Ref to_py(std::string_view text) {
  return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}
Ref to_py(const std::string& text) { return to_py(std::string_view(text)); }
// True and False are existing objects, so the Ref takes its own reference instead of stealing one.
Ref to_py(bool value) { return Ref::borrow(value ? Py_True : Py_False); }
Ref to_py(uint64_t value) { return Ref::steal(PyLong_FromUnsignedLongLong(value)); }
Ref to_py(uint32_t value) { return Ref::steal(PyLong_FromUnsignedLong(value)); }
Ref to_py(int32_t value) { return Ref::steal(PyLong_FromLong(value)); }
Ref to_py(int64_t value) { return Ref::steal(PyLong_FromLongLong(value)); }
Ref to_py(float value) { return Ref::steal(PyFloat_FromDouble(static_cast<double>(value))); }
Ref to_py(double value) { return Ref::steal(PyFloat_FromDouble(value)); }

Ref to_py(const std::vector<std::string>& items) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (size_t i = 0; i < items.size(); ++i) {
    // The list takes over the item's reference, hence release(); if a later item throws, `list`
    // frees those already placed.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_py(items[i]).release());
  }
  return list;
}

}  // namespace uruz::py
