// ASCII white space (space, tab, line feed, vertical tab, form feed, carriage
// return) for machine-made text: protocol lines, JSON fragments, git's small
// files. Unlike std::isspace it does not follow the process's locale, so a byte of
// a UTF-8 sequence is never taken for white space. Pure functions; any thread.
#pragma once

#include <string_view>

namespace uruz::text {

constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `s` without the ASCII white space at either end.
std::string_view trim_ascii_space(std::string_view s);

}  // namespace uruz::text
