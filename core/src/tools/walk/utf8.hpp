// UTF-8 checks for file contents and path texts. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace uruz::tools::walk {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// The length of the longest prefix of `text` (at most `limit` bytes) that does not
// end inside a multi-byte sequence.
size_t utf8_prefix_length(std::string_view text, size_t limit);

}  // namespace uruz::tools::walk
