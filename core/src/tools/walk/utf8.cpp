/*
 * Measures byte sequences against the well-formed UTF-8 ranges and builds checking and repair on
 * that. One helper answers 0 where no well-formed sequence starts; the validity check stops there,
 * while the lossy copy substitutes and goes on. The prefix cut looks only at continuation bits and
 * validates nothing.
 */
#include "tools/walk/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace uruz::tools::walk {
namespace {

// The length of the well-formed sequence at text[i], or 0.
size_t sequence_length(const unsigned char* p, size_t left) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  auto cont = [&](size_t k) { return k < left && (p[k] & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they drop through to 0, as stray
  // continuation bytes do.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 2) return 0;
    const unsigned char b1 = p[1];
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogate
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 2) return 0;
    const unsigned char b1 = p[1];
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 > 0x8F) return 0;  // above U+10FFFF
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Plain ASCII goes sixteen bytes at a time.
    while (i + 16 <= n) {
      uint64_t a, b;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + i + 8, 8);
      // A top bit set in any of the sixteen bytes ends the fast run, whatever the byte order.
      if ((a | b) & 0x8080808080808080ULL) break;
      i += 16;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t length = sequence_length(p + i, n - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    size_t length = sequence_length(p + i, text.size() - i);
    if (length == 0) {
      // One replacement per rejected byte; moving a single byte on lets a valid sequence right
      // behind it survive.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

size_t utf8_prefix_length(std::string_view text, size_t limit) {
  if (limit >= text.size()) return text.size();
  // text[cut] is the first byte left out. For E2 82 AC and limit 2 the cut steps back over AC and
  // 82 to 0.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace uruz::tools::walk
