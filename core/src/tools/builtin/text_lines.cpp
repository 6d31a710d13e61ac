/*
 * Cuts a text into line views without copying it and, independently, makes a printable quoted form
 * of a text for messages.
 */
#include "tools/builtin/text_lines.hpp"

#include <fmt/format.h>

#include "utf8_text.hpp"

namespace uruz {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // "a\n" gives one line and "a\n\nb" gives "a", "" and "b"; an empty text gives none.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      // A last piece without "\n" keeps a trailing "\r".
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string quoted_escaped(std::string_view text) {
  // Invalid UTF-8 is replaced first, so the loop below decodes well-formed text.
  std::string valid = utf8::to_lossy(text);
  std::string out = "\"";
  for (size_t pos = 0; pos < valid.size();) {
    size_t begin = pos;
    char32_t c = utf8::next_code_point(valid, pos);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0))
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        else out.append(valid, begin, pos - begin);
    }
  }
  out += '"';
  return out;
}

}  // namespace uruz
