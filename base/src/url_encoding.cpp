/*
 * Encodes text byte by byte in one loop that serves both the URL and the form rules; a flag picks
 * where they differ. A non-ASCII UTF-8 character becomes one "%XX" per byte.
 */
#include "url_encoding.hpp"

namespace uruz {

namespace {

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string encoded(std::string_view text, bool form) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes from 0x80 up still give table indexes of 0 to 15: 0xE9 becomes "%E9".
  for (unsigned char c : text) {
    const bool plain = ascii_alnum(c) || c == '-' || c == '.' || c == '_' || (form ? c == '*' : c == '~');
    if (plain) {
      out += static_cast<char>(c);
    } else if (form && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

std::string percent_encoded(std::string_view text) { return encoded(text, false); }

std::string form_encoded(std::string_view text) { return encoded(text, true); }

}  // namespace uruz
