/*
 * Checks, decodes and encodes UTF-8 by hand. Validation and decoding share the helpers that read a
 * sequence's length and payload bits from its lead byte; decoding skips the checks, so text should
 * pass is_valid_utf8 first.
 */
#include "text/utf8.hpp"

namespace uruz::text {

namespace {

size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // Continuation bytes (0x80 to 0xBF) and 0xF8 upward cannot start a character.
  return 0;
}

char32_t lead_bits(unsigned char lead, size_t length) {
  switch (length) {
    case 1: return lead;
    case 2: return lead & 0x1F;
    case 3: return lead & 0x0F;
    default: return lead & 0x07;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  // Smallest code point that needs each length, indexed by length; a lower value is an overlong
  // form. The bytes C0 80 decode to 0, below 0x80, and are refused.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = sequence_length(lead);
    if (length == 0 || i + length > text.size()) return false;
    char32_t cp = lead_bits(lead, length);
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < kMin[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

char32_t decode_utf8(std::string_view text, size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  size_t length = sequence_length(lead);
  // Taking at least one byte keeps a caller's loop moving. The caller must ensure that i is below
  // text.size().
  if (length == 0) length = 1;
  if (i + length > text.size()) length = text.size() - i;
  char32_t cp = lead_bits(lead, length);
  for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += length;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // For U+20AC the three bytes are E2, 82 and AC.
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

}  // namespace uruz::text
