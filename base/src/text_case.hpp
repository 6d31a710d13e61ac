// Unicode character classes and lower-casing (one code point at a time, from the
// C.UTF-8 locale, independent of the process's own locale). Safe from any thread.
#pragma once

#include <string>

namespace uruz {

bool is_unicode_space(char32_t c);
bool is_unicode_alnum(char32_t c);

// `text` with every code point lower-cased; ill-formed bytes become U+FFFD.
std::string lower_case(const std::string& text);

}  // namespace uruz
