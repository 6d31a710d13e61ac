/*
 * Matches a call's positional tuple and keyword dictionary to a list of parameter names.
 * Positional values fill the output slots first, keywords then fill slots still null, and the
 * required slots are checked last. The other two functions are thin uses of this for no argument
 * and for one string.
 */
#include "py/args.hpp"

#include <string>

#include <fmt/format.h>

#include "py/convert.hpp"

namespace uruz::py {

namespace {

// Zero takes the plural form, as in `0 positional arguments`.
std::string plural(size_t n, const char* one, const char* many) { return fmt::format("{} {}", n, n == 1 ? one : many); }

}  // namespace

void parse_arguments(const char* function, const char* const* names, size_t count, size_t required, PyObject* args,
                     PyObject* kwargs, PyObject** out) {
  size_t positional = args ? static_cast<size_t>(PyTuple_GET_SIZE(args)) : 0;
  if (positional > count) {
    raise(PyExc_TypeError, fmt::format("{}() takes {} but {} {} given", function,
                                       plural(count, "positional argument", "positional arguments"), positional,
                                       positional == 1 ? "was" : "were"));
  }
  // Writes every slot, since the checks below read null as "not given yet".
  for (size_t i = 0; i < count; ++i) out[i] = i < positional ? PyTuple_GET_ITEM(args, i) : nullptr;

  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_ssize_t key_size = 0;
      // A key that is not a str and a str that cannot be encoded as UTF-8 both leave this null.
      const char* key_data = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &key_size) : nullptr;
      if (!key_data) raise(PyExc_TypeError, fmt::format("{}() keywords must be strings", function));
      // Compared whole: a name holding a NUL is no parameter's name.
      const std::string_view key_text(key_data, static_cast<size_t>(key_size));
      // `count` is no valid index, so it stands for "no such name".
      size_t index = count;
      for (size_t i = 0; i < count; ++i) {
        if (std::string_view(names[i]) == key_text) index = i;
      }
      if (index == count) {
        raise(PyExc_TypeError, fmt::format("{}() got an unexpected keyword argument '{}'", function, key_text));
      }
      // Dictionary keys are unique, so with distinct parameter names a filled slot here came from
      // a positional argument.
      if (out[index]) {
        raise(PyExc_TypeError, fmt::format("{}() got multiple values for argument '{}'", function, key_text));
      }
      out[index] = value;
    }
  }

  // Collects all missing names before raising, giving for example `missing 2 required arguments:
  // 'lane', 'mode'`.
  std::string missing;
  size_t missing_count = 0;
  for (size_t i = 0; i < required; ++i) {
    if (out[i]) continue;
    if (!missing.empty()) missing += ", ";
    missing += fmt::format("'{}'", names[i]);
    ++missing_count;
  }
  if (missing_count > 0) {
    raise(PyExc_TypeError, fmt::format("{}() missing {}: {}", function,
                                       plural(missing_count, "required argument", "required arguments"), missing));
  }
}

// The null arrays are never indexed because the count is 0; any argument given is refused as
// surplus or unexpected.
void parse_no_arguments(const char* function, PyObject* args, PyObject* kwargs) {
  parse_arguments(function, nullptr, 0, 0, args, kwargs, nullptr);
}

std::string str_argument(const char* function, const char* arg, PyObject* args, PyObject* kwargs) {
  Signature<1> sig{function, {arg}, 1};
  auto [value] = sig.parse(args, kwargs);
  return extract<std::string>(value, arg);
}

}  // namespace uruz::py
