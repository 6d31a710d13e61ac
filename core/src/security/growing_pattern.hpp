// The texts from which a match of a regular expression may still grow, for a text
// that arrives in pieces. For a pattern R, `growing_pattern(R)` matches (in full)
// every text u with which some way of matching R begins and that still needs what
// comes after u: another character, or a look at it for \b, \B or $. A reader of
// the pieces can let out what stands before the first place from which the rest of
// the text so far is such a u: no match of R that begins there can be changed by
// what comes next. It over-approximates where that is cheap (whether the rest of R
// can still be matched after u is not asked), which only holds back more.
//
// Reads the syntax of the expression library (groups, classes, escapes, the
// repetitions and the i, s, m and U flags); the pattern is one the library has
// compiled. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace uruz {

// The pattern of the texts R may still grow from, or nullopt for syntax this does
// not read.
std::optional<std::string> growing_pattern(std::string_view pattern);

}  // namespace uruz
