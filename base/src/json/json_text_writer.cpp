#include "json/json_text_writer.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "utf8_text.hpp"

namespace uruz {

namespace {

// What a byte becomes inside a string: 0 for itself, 'u' for a \u00XX escape, else
// the letter of its short escape.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

// Whether any of the eight bytes at `p` is below 0x20, a '"' or a '\\' (bytes from
// 0x80 up never are): the zero-byte tests of SWAR, exact for the whole word.
bool needs_escape(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const uint64_t low = (word - kOnes * 0x20) & ~word & kHighs;
  return (low | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'))) != 0;
}

template <class Out, class Integer>
void append_integer(Out& out, Integer value) {
  std::array<char, 24> digits;
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), end);
}

template <class Out>
void write_string_text(Out& out, std::string_view text) {
  // Ill-formed UTF-8 is repaired by the library's own writer, as to_text does.
  if (!utf8::is_valid(text)) {
    const std::string repaired = to_text(Json(std::string(text)));
    out.append(repaired.data(), repaired.size());
    return;
  }
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Eight bytes at a time while none of them is a control byte, '"' or '\\'.
    while (i + 8 <= text.size() && !needs_escape(text.data() + i)) i += 8;
    if (i >= text.size()) break;
    const char escape = kEscapes[static_cast<unsigned char>(text[i])];
    if (!escape) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out += '\\';
    if (escape != 'u') {
      out += escape;
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    const auto byte = static_cast<unsigned char>(text[i]);
    out += "u00";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

template <class Out>
void write_text(Out& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        write_string_text(out, it.key());
        out += ':';
        write_text(out, it.value());
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        write_text(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::string: write_string_text(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::number_integer: append_integer(out, value.get<int64_t>()); return;
    case Json::value_t::number_unsigned: append_integer(out, value.get<uint64_t>()); return;
    // Floats (the library's shortest form), binary values and the rest: the library's own text.
    default: {
      const std::string text = to_text(value);
      out.append(text.data(), text.size());
      return;
    }
  }
}

}  // namespace

void append_text(std::string& out, const Json& value) { write_text(out, value); }
void append_text(MappedString& out, const Json& value) { write_text(out, value); }
void append_string_text(std::string& out, std::string_view text) { write_string_text(out, text); }
void append_string_text(MappedString& out, std::string_view text) { write_string_text(out, text); }

}  // namespace uruz
