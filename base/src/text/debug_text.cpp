#include "text/debug_text.hpp"

#include <fmt/format.h>

#include "text/unicode_space.hpp"

namespace uruz::text {

namespace {

// Control characters and the invisible separators and format marks that would
// make a displayed text ambiguous.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return false;
  if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
      c == 0xFEFF)
    return false;
  return true;
}

// Whether the bytes at `pos` really encode the character `decode_utf8` gave (it
// gives U+FFFD of length 1 for a byte it cannot read).
bool valid_at(std::string_view text, size_t pos, const Utf8Char& c) {
  return !(c.cp == 0xFFFD && c.len == 1 && static_cast<unsigned char>(text[pos]) >= 0x80);
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8(text, i);
    if (!valid_at(text, i, c)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (c.cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (printable(c.cp)) out.append(text.substr(i, c.len));
        else out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c.cp));
    }
    i += c.len;
  }
  out += '"';
  return out;
}

}  // namespace uruz::text
