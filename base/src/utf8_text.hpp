// Small UTF-8 helpers for text that comes from files, processes and models:
// validity, lossy repair, code-point walking and character-boundary cuts. Pure
// functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace uruz::utf8 {

// The length of the sequence a byte leads: 1 for ASCII, 2 to 4 for a lead byte of
// a longer one, 0 for a byte that cannot lead (a continuation byte, 0xC0, 0xC1,
// 0xF5 and above). What follows it is not looked at.
size_t lead_length(unsigned char lead);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
bool is_valid(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, one per maximal
// invalid subpart (the usual lossy decoding).
std::string to_lossy(std::string_view text);

// The length of the longest prefix of `text` that ends on a complete character;
// what stands after it is an incomplete (but so far well-formed) sequence, so a
// caller reading in chunks can keep it for the next chunk. Ill-formed bytes count
// as complete (they are repaired, not waited for).
size_t complete_prefix(std::string_view text);

// The largest index not above `index` that does not fall inside a character of
// valid UTF-8 `text` (index is clamped to the size).
size_t floor_char_boundary(std::string_view text, size_t index);

// Decodes the code point at `pos` of valid UTF-8 `text` and moves `pos` past it.
char32_t next_code_point(std::string_view text, size_t& pos);

// Appends the UTF-8 form of `cp`.
void append_code_point(std::string& out, char32_t cp);

}  // namespace uruz::utf8
