/*
 * Decoding runs in two steps: the start of the bytes is matched against a table of marks, then
 * what follows the mark goes to the UTF-16 or UTF-32 decoder, with the byte order passed as a
 * flag. Both decoders assemble code units through one helper and append code points to a string,
 * giving nullopt at the first invalid unit. The constant table is all they share.
 */
#include "byte_order_mark.hpp"

#include <cstdint>

#include "utf8_text.hpp"

namespace uruz {

namespace {

struct Mark {
  std::string_view bytes;
  MarkedEncoding encoding;
};

// UTF-32LE before UTF-16LE: its mark begins with the other's.
constexpr Mark kMarks[] = {
    {std::string_view("\xFF\xFE\x00\x00", 4), MarkedEncoding::Utf32Le},
    {std::string_view("\x00\x00\xFE\xFF", 4), MarkedEncoding::Utf32Be},
    {"\xEF\xBB\xBF", MarkedEncoding::Utf8},
    {"\xFF\xFE", MarkedEncoding::Utf16Le},
    {"\xFE\xFF", MarkedEncoding::Utf16Be},
};

std::string_view mark_of(MarkedEncoding encoding) {
  for (const Mark& mark : kMarks)
    if (mark.encoding == encoding) return mark.bytes;
  return {};
}

// Joins `width` bytes, most significant first; for little-endian the index runs backwards, so 41
// 00 is read as 00, then 41, giving 0x41. The caller must make sure that `at + width` stays within
// `bytes`.
uint32_t unit_at(std::string_view bytes, size_t at, size_t width, bool little) {
  uint32_t unit = 0;
  for (size_t k = 0; k < width; ++k) {
    const auto byte = static_cast<uint8_t>(bytes[at + (little ? width - 1 - k : k)]);
    unit = unit << 8 | byte;
  }
  return unit;
}

std::optional<std::string> decode_utf16(std::string_view bytes, bool little, bool cut) {
  std::string out;
  // A two-byte unit needs at most three bytes in UTF-8, and a four-byte surrogate pair needs four,
  // so this is enough room.
  out.reserve(bytes.size() * 3 / 2);
  size_t at = 0;
  while (at + 2 <= bytes.size()) {
    const uint32_t unit = unit_at(bytes, at, 2, little);
    at += 2;
    // Pairs are consumed whole below, so a low surrogate met here has no high one before it.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit < 0xD800 || unit > 0xDBFF) {
      utf8::append_code_point(out, unit);
      continue;
    }
    if (at + 2 > bytes.size()) {
      if (cut) return out;
      return std::nullopt;
    }
    const uint32_t low = unit_at(bytes, at, 2, little);
    if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
    at += 2;
    // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    utf8::append_code_point(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
  }
  if (at != bytes.size() && !cut) return std::nullopt;
  return out;
}

std::optional<std::string> decode_utf32(std::string_view bytes, bool little, bool cut) {
  std::string out;
  out.reserve(bytes.size());
  size_t at = 0;
  for (; at + 4 <= bytes.size(); at += 4) {
    const uint32_t cp = unit_at(bytes, at, 4, little);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    utf8::append_code_point(out, cp);
  }
  if (at != bytes.size() && !cut) return std::nullopt;
  return out;
}

}  // namespace

std::optional<MarkedEncoding> byte_order_mark_encoding(std::string_view bytes) {
  for (const Mark& mark : kMarks)
    if (bytes.starts_with(mark.bytes)) return mark.encoding;
  return std::nullopt;
}

std::optional<std::string> decode_by_byte_order_mark(std::string_view bytes, bool cut) {
  const auto encoding = byte_order_mark_encoding(bytes);
  if (!encoding) return std::string(bytes);
  const std::string_view rest = bytes.substr(mark_of(*encoding).size());
  switch (*encoding) {
    case MarkedEncoding::Utf8: return std::string(rest);
    case MarkedEncoding::Utf16Le: return decode_utf16(rest, true, cut);
    case MarkedEncoding::Utf16Be: return decode_utf16(rest, false, cut);
    case MarkedEncoding::Utf32Le: return decode_utf32(rest, true, cut);
    case MarkedEncoding::Utf32Be: return decode_utf32(rest, false, cut);
  }
  return std::nullopt;
}

}  // namespace uruz
