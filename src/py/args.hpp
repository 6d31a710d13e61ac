// The declarative argument parser of the module's constructors and methods: a
// function name, its parameter names in order and how many of them are required.
// Arguments may come by position or by keyword; the texts of the TypeErrors for a
// missing, surplus, repeated or unknown argument follow the interpreter's own.
//
//   static constexpr Signature<3> kSig{"set_lane_handler", {"lane", "mode", "timeout_ms"}, 2};
//   auto [lane, mode, timeout] = kSig.parse(args, kwargs);  // borrowed; null when absent
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <string>

#include "py/ref.hpp"

namespace uruz::py {

// Fills `out[0..count)` with borrowed references, null for an absent optional
// parameter; raises TypeError (and throws Raised) on a mismatch.
void parse_arguments(const char* function, const char* const* names, size_t count, size_t required, PyObject* args,
                     PyObject* kwargs, PyObject** out);

template <size_t N>
struct Signature {
  const char* function;
  std::array<const char*, N> names;
  size_t required;

  std::array<PyObject*, N> parse(PyObject* args, PyObject* kwargs) const {
    std::array<PyObject*, N> out{};
    parse_arguments(function, names.data(), N, required, args, kwargs, out.data());
    return out;
  }
};

// A function that takes no argument at all.
void parse_no_arguments(const char* function, PyObject* args, PyObject* kwargs);

// The one str argument `arg` of a function that takes nothing else.
std::string str_argument(const char* function, const char* arg, PyObject* args, PyObject* kwargs);

}  // namespace uruz::py
