#include "py/text_form.hpp"

#include <fmt/format.h>

#include "text/debug_text.hpp"

namespace uruz::py {

namespace {

// Decodes one UTF-8 character at `i`; returns its length, or 0 when the bytes
// there do not form a valid character.
size_t decode(std::string_view text, size_t i, char32_t& out) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) return 0;
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  out = c;
  return length;
}

}  // namespace

std::string debug_form(std::string_view text) { return text::debug_quoted(text); }

bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    size_t length = decode(text, i, c);
    if (length == 0) {
      ++i;
      continue;
    }
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029) return true;
    i += length;
  }
  return false;
}

std::string debug_form_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_form(*text) + ")" : "None";
}

std::string debug_form_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_form(items[i]);
  }
  return out + "]";
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

const char* presence_text(bool present) { return present ? "Some(...)" : "None"; }

std::string preview(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t cut = max_bytes;
  // Back up over continuation bytes to the start of the character byte N is in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

std::string shortest_decimal(double value) {
  // fmt's default form of a double is the shortest text that reads back the same.
  std::string text = fmt::format("{}", value);
  if (text.size() > 2 && text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

}  // namespace uruz::py
