// White space and character boundaries in UTF-8 text, for parsers of user input
// (slash commands, intervals). White space is the Unicode White_Space property, the
// ASCII tab, line feed, vertical tab, form feed, carriage return and space included.
// Bytes that are not valid UTF-8 count as one character each, never as white space.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace uruz::text {

// Whether the code point has the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

// The character that starts at byte `pos` of `s`: its code point (U+FFFD for an
// invalid byte) and its length in bytes (at least 1). `pos` must be inside `s`.
struct Utf8Char {
  char32_t cp;
  size_t len;
};
Utf8Char decode_utf8(std::string_view s, size_t pos);

std::string_view trim_space(std::string_view s);
std::string_view trim_space_start(std::string_view s);
std::string_view trim_space_end(std::string_view s);

// The first white-space character at or after byte `from`: its position and length;
// position npos when there is none.
struct SpaceAt {
  size_t pos;
  size_t len;
};
SpaceAt find_space(std::string_view s, size_t from = 0);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view s, size_t max_bytes);

// The first `count` characters (all of `s` when it has fewer).
std::string_view first_chars(std::string_view s, size_t count);

}  // namespace uruz::text
