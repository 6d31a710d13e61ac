#include "tools/builtin/text_lines.hpp"

#include <fmt/format.h>

#include "utf8_text.hpp"

namespace uruz {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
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

namespace {

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  if (!utf8::is_valid(text)) {
    // Bytes that are not UTF-8 are kept; only ASCII blanks are trimmed.
    size_t b = text.find_first_not_of(" \t\n\v\f\r");
    if (b == std::string_view::npos) return {};
    size_t e = text.find_last_not_of(" \t\n\v\f\r");
    return text.substr(b, e - b + 1);
  }
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!is_unicode_space(utf8::next_code_point(text, next))) break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = utf8::floor_char_boundary(text, end - 1);
    size_t pos = start;
    if (!is_unicode_space(utf8::next_code_point(text, pos))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string quoted_escaped(std::string_view text) {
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
        else
          out.append(valid, begin, pos - begin);
    }
  }
  out += '"';
  return out;
}

}  // namespace uruz
