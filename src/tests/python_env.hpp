// The embedded interpreter of the module-layer tests: main() starts it with
// `rir_uruz` registered as a built-in module; the main thread holds the lock.
#pragma once

#include <Python.h>

#include <string>

#include "py/ref.hpp"

namespace uruz::test {

// Runs `code` in a fresh namespace (with `rir_uruz` imported) and returns the
// namespace; a Python error fails the test and returns an empty Ref.
py::Ref run_python(const std::string& code);

// Evaluates `expression` in `scope` (a namespace from run_python).
py::Ref eval_python(const std::string& expression, PyObject* scope);

// str() and repr() of an object.
std::string str_of(PyObject* object);
std::string repr_of(PyObject* object);

// The pending Python exception as "TypeName: text", cleared; "" when none.
std::string take_error();

// Names of the process's threads other than the calling one.
std::vector<std::string> other_thread_names();

}  // namespace uruz::test
