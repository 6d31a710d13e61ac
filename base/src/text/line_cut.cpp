#include "text/line_cut.hpp"

#include <fmt/format.h>

#include "text/unicode_space.hpp"

namespace uruz::text {

std::string cut_line(std::string_view line, size_t width) {
  // No line shorter in bytes than the width has more characters than it.
  if (line.size() <= width) return std::string(line);
  const std::string_view head = first_chars(line, width);
  if (head.size() == line.size()) return std::string(line);
  size_t rest = 0;
  for (size_t pos = head.size(); pos < line.size(); pos += decode_utf8(line, pos).len) ++rest;
  return fmt::format("{} … [{} more characters]", head, rest);
}

}  // namespace uruz::text
