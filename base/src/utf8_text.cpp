#include "utf8_text.hpp"

#include <cstdint>
#include <cstring>

namespace uruz::utf8 {

namespace {

// Length of the well-formed sequence starting at `pos`, or 0 when the bytes there
// are ill-formed; `*prefix` is set to how many bytes form a valid but possibly
// truncated beginning (at least 1).
size_t sequence_length(std::string_view s, size_t pos, size_t* prefix) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(pos);
  *prefix = 1;
  const size_t need = lead_length(c);
  if (need <= 1) return need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  for (size_t i = 1; i < need; ++i) {
    if (pos + i >= s.size()) return 0;
    unsigned char d = b(pos + i);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (d < l || d > h) return 0;
    *prefix = i + 1;
  }
  return need;
}

}  // namespace

size_t lead_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool is_valid(std::string_view text) {
  size_t pos = 0, prefix;
  while (pos < text.size()) {
    // Whole files are checked: plain ASCII goes sixteen bytes at a time.
    while (pos + 16 <= text.size()) {
      uint64_t a, b;
      std::memcpy(&a, text.data() + pos, 8);
      std::memcpy(&b, text.data() + pos + 8, 8);
      if ((a | b) & 0x8080808080808080ULL) break;
      pos += 16;
    }
    if (pos >= text.size()) break;
    size_t n = sequence_length(text, pos, &prefix);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string to_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0, prefix;
  while (pos < text.size()) {
    size_t n = sequence_length(text, pos, &prefix);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      pos += prefix;
    } else {
      out.append(text.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

size_t complete_prefix(std::string_view text) {
  size_t pos = 0, prefix;
  while (pos < text.size()) {
    size_t n = sequence_length(text, pos, &prefix);
    if (n != 0) {
      pos += n;
      continue;
    }
    // Ill-formed only because the text ends early: wait for the rest.
    if (pos + prefix >= text.size() && prefix == text.size() - pos && static_cast<unsigned char>(text[pos]) >= 0xC2 &&
        static_cast<unsigned char>(text[pos]) <= 0xF4)
      return pos;
    pos += prefix;
  }
  return pos;
}

size_t floor_char_boundary(std::string_view text, size_t index) {
  if (index >= text.size()) return text.size();
  while (index > 0 && (static_cast<unsigned char>(text[index]) & 0xC0) == 0x80) --index;
  return index;
}

char32_t next_code_point(std::string_view text, size_t& pos) {
  auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
  char32_t c = b(pos);
  if (c < 0x80) {
    pos += 1;
    return c;
  }
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t cp = c & (0x7F >> n);
  for (size_t i = 1; i < n && pos + i < text.size(); ++i) cp = (cp << 6) | (b(pos + i) & 0x3F);
  pos += n;
  return cp;
}

void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace uruz::utf8
