#include "text/unicode_space.hpp"

namespace uruz::text {

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

Utf8Char decode_utf8(std::string_view s, size_t pos) {
  constexpr Utf8Char invalid{0xFFFD, 1};
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  if (pos + len > s.size()) return invalid;
  for (size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return invalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid;
  return {cp, len};
}

std::string_view trim_space_start(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    auto c = decode_utf8(s, pos);
    if (!is_unicode_space(c.cp)) break;
    pos += c.len;
  }
  return s.substr(pos);
}

// From the end backwards, so a long line costs only its trailing blanks. A space
// is a whole valid character ending where the text does; anything else (a stray
// continuation byte, a cut character) is not space and stops the trim, as it
// would reading forwards, since a lead byte never counts as another's
// continuation.
std::string_view trim_space_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    const auto last = static_cast<unsigned char>(s[end - 1]);
    if (last < 0x80) {
      if (!is_unicode_space(last)) break;
      --end;
      continue;
    }
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto c = decode_utf8(s.substr(0, end), start);
    if (start + c.len != end || !is_unicode_space(c.cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_space(std::string_view s) { return trim_space_end(trim_space_start(s)); }

SpaceAt find_space(std::string_view s, size_t from) {
  for (size_t pos = from; pos < s.size();) {
    auto c = decode_utf8(s, pos);
    if (is_unicode_space(c.cp)) return {pos, c.len};
    pos += c.len;
  }
  return {std::string_view::npos, 0};
}

std::string_view utf8_prefix(std::string_view s, size_t max_bytes) {
  size_t end = 0;
  for (size_t pos = 0; pos < s.size();) {
    pos += decode_utf8(s, pos).len;
    if (pos > max_bytes) break;
    end = pos;
  }
  return s.substr(0, end);
}

std::string_view first_chars(std::string_view s, size_t count) {
  size_t pos = 0;
  for (size_t n = 0; n < count && pos < s.size(); ++n) pos += decode_utf8(s, pos).len;
  return s.substr(0, pos);
}

}  // namespace uruz::text
