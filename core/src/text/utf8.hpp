// UTF-8 helpers for readers of text formats: checking well-formedness, decoding one
// character and encoding a code point. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace uruz::text {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values
// beyond U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The character starting at `i` of well-formed UTF-8; moves `i` past it.
char32_t decode_utf8(std::string_view text, size_t& i);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

}  // namespace uruz::text
