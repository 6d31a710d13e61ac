// Texts as a debugging display shows them: between double quotes, with backslash
// escapes for what would be ambiguous or invisible. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace uruz::text {

// `text` between double quotes; the double quote, the backslash, tab, carriage
// return, line feed and NUL are escaped with a backslash, other characters that
// do not print (controls, invisible separators and format marks) are written as
// \u{hex}. Bytes that are not valid UTF-8 are written as \x{hex}.
std::string debug_quoted(std::string_view text);

}  // namespace uruz::text
