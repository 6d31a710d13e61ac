// How the built-in tools read their arguments: a required text argument fails the
// call when missing or of another type; optional arguments are read leniently (a
// value of the wrong type counts as absent). Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json.hpp"

namespace uruz::tool_args {

// The member `key` of `args` when it is a JSON string.
std::optional<std::string> string_arg(const Json& args, const std::string& key);

// The member `key` when it is a JSON number holding a non-negative whole number
// (a number written with a fraction or an exponent does not count).
std::optional<uint64_t> whole_number_arg(const Json& args, const std::string& key);

// Whether `key` is the JSON boolean true (anything else is false).
bool true_arg(const Json& args, const std::string& key);

// "{key} parameter is required".
std::string required_text(const std::string& key);

}  // namespace uruz::tool_args
