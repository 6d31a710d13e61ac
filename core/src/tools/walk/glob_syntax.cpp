/*
 * Translates a glob from left to right into an RE2 expression, one construct at a time, with sets
 * handed to a helper that reads up to their "]". The output carries no anchors, so matching a
 * whole text is up to the caller. After an error the output keeps what was already appended. Error
 * positions count bytes, while the translation steps over whole UTF-8 characters.
 */
#include "tools/walk/glob_syntax.hpp"

#include <vector>

#include <fmt/format.h>

namespace uruz::tools::walk {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at text[i] and moves i past it; a byte that does not start
// a well-formed sequence gives U+FFFD and moves on by one.
char32_t next_code_point(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  // The lead byte's high bits give the length; 0 marks a continuation byte or one that cannot
  // start a sequence.
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) {
    ++i;
    return kReplacement;
  }
  if (length == 1) return text[i++];
  // The mask keeps the lead byte's payload bits: for C3 A9 it is 0x1F, leaving 3, and (3 << 6) |
  // 0x29 gives U+00E9.
  char32_t value = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  i += length;
  return value;
}

struct Range {
  char32_t low;
  char32_t high;
};

// Hex escapes keep "]", "^" and "-" from being read as class syntax; "a" to "f" becomes
// "\x{61}-\x{66}".
void append_range(Range range, std::string& out) {
  out += fmt::format("\\x{{{:x}}}", static_cast<uint32_t>(range.low));
  if (range.high != range.low) out += fmt::format("-\\x{{{:x}}}", static_cast<uint32_t>(range.high));
}

// Translates the set that starts at glob[i] == '[' and moves i past its "]".
std::optional<GlobSyntaxError> translate_set(std::string_view glob, size_t& i, const GlobDialect& dialect,
                                             std::string& out) {
  const size_t start = i;
  const GlobSyntaxError unclosed{start, "unclosed character class; missing ']'"};
  ++i;
  bool negated = false;
  if (i < glob.size() && (glob[i] == '!' || (dialect.caret_negates && glob[i] == '^'))) {
    negated = true;
    ++i;
  }
  auto read_char = [&](char32_t& c) {
    if (glob[i] == '\\' && dialect.backslash_escapes) {
      ++i;
      if (i >= glob.size()) return false;
    }
    c = next_code_point(glob, i);
    return true;
  };
  std::vector<Range> ranges;
  // A "]" in first place is a member, so "[]a]" holds "]" and "a", while "[]" is unclosed.
  for (bool first = true;; first = false) {
    if (i >= glob.size()) return unclosed;
    if (glob[i] == ']' && !first) {
      ++i;
      break;
    }
    Range range{};
    if (!read_char(range.low)) return unclosed;
    range.high = range.low;
    // A "-" makes a range only when something other than "]" follows; in "[a-]" it is a member
    // itself.
    if (i + 1 < glob.size() && glob[i] == '-' && glob[i + 1] != ']') {
      ++i;
      if (!read_char(range.high)) return unclosed;
      if (range.high < range.low) return GlobSyntaxError{start, "invalid character range"};
    }
    ranges.push_back(range);
  }
  if (negated) {
    // Listing "/" among the excluded characters keeps a negated set off the separator: "[!a]"
    // becomes "[^/\x{61}]".
    out += "[^/";
    for (const auto& range : ranges) append_range(range, out);
    out += "]";
    return std::nullopt;
  }
  // A set never matches the separator: cut "/" out of every range.
  std::string items;
  // For example "[+-9]" spans "/" (0x2F) and is split into 0x2B-0x2E and 0x30-0x39.
  for (const auto& range : ranges) {
    if (range.low <= U'/' && U'/' <= range.high) {
      if (range.low < U'/') append_range({range.low, U'/' - 1}, items);
      if (range.high > U'/') append_range({U'/' + 1, range.high}, items);
    } else {
      append_range(range, items);
    }
  }
  // "[/]" leaves no items, and RE2 does not accept an empty class; excluding every code point
  // keeps the expression valid and matches nothing.
  out += items.empty() ? std::string("[^\\x00-\\x{10ffff}]") : "[" + items + "]";
  return std::nullopt;
}

}  // namespace

std::string GlobSyntaxError::text() const { return fmt::format("{} near position {}", message, position); }

void append_regex_literal(std::string_view text, std::string& out) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte == 0) {
      out += "\\x00";
    } else if (byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      // Letters and digits stay bare because a backslash could give them a meaning in RE2; bytes
      // from 0x80 up stay bare so that multi-byte characters remain whole.
      out += c;
    } else {
      out += '\\';
      out += c;
    }
  }
}

std::optional<GlobSyntaxError> translate_glob(std::string_view glob, const GlobDialect& dialect, std::string& out) {
  // Both the mark that a group is open and the position reported if it is never closed.
  std::optional<size_t> open_brace;
  size_t i = 0;
  while (i < glob.size()) {
    const char c = glob[i];
    if (c == '*') {
      while (i < glob.size() && glob[i] == '*') ++i;
      out += "[^/]*";
    } else if (c == '?') {
      ++i;
      out += "[^/]";
    } else if (c == '[') {
      if (auto error = translate_set(glob, i, dialect, out)) return error;
    } else if (c == '\\' && dialect.backslash_escapes) {
      if (i + 1 >= glob.size()) return GlobSyntaxError{i, "dangling escape '\\'"};
      ++i;
      size_t begin = i;
      // Called only to step over one whole character; its bytes are then copied as they stand.
      next_code_point(glob, i);
      append_regex_literal(glob.substr(begin, i - begin), out);
    } else if (dialect.braces && c == '{') {
      if (open_brace) return GlobSyntaxError{i, "nested alternate groups are not allowed"};
      open_brace = i++;
      out += "(?:";
    } else if (dialect.braces && c == '}') {
      if (!open_brace) return GlobSyntaxError{i, "unopened alternate group; missing '{'"};
      open_brace.reset();
      ++i;
      out += ")";
    } else if (dialect.braces && c == ',' && open_brace) {
      // A comma outside a group falls to the literal branch below; one inside a set was already
      // consumed by `translate_set`.
      ++i;
      out += "|";
    } else {
      size_t begin = i;
      next_code_point(glob, i);
      append_regex_literal(glob.substr(begin, i - begin), out);
    }
  }
  if (open_brace) return GlobSyntaxError{*open_brace, "unclosed alternate group; missing '}'"};
  return std::nullopt;
}

std::optional<std::string> glob_literal(std::string_view glob, const GlobDialect& dialect) {
  std::string text;
  for (size_t i = 0; i < glob.size(); ++i) {
    const char c = glob[i];
    if (c == '*' || c == '?' || c == '[') return std::nullopt;
    if (dialect.braces && (c == '{' || c == '}')) return std::nullopt;
    if (c == '\\' && dialect.backslash_escapes) {
      if (i + 1 >= glob.size()) return std::nullopt;
      // Taking one byte is enough: the rest of a multi-byte character is 0x80 or above, so later
      // rounds append it as plain text.
      text += glob[++i];
      continue;
    }
    text += c;
  }
  return text;
}

}  // namespace uruz::tools::walk
