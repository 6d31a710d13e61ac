// ASCII letter case for machine-made names (tags, headers, tool names, file
// extensions): only A-Z change, so bytes of UTF-8 sequences stay as they are and the
// process's locale plays no part. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace uruz::text {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// HTML's white space: space, tab, line feed, form feed and carriage return.
constexpr bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace uruz::text
