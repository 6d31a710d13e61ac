// How the file tools see a text: lines split at each "\n", a "\r" before it
// dropped, no extra empty line after a final "\n". Pure functions; the views point
// into the text they were made from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace uruz {

std::vector<std::string_view> split_lines(std::string_view text);

// The text between double quotes with backslash, quote, tab, CR and LF escaped and
// other unprintable characters as \u{hex}: how texts are quoted in messages.
std::string quoted_escaped(std::string_view text);

}  // namespace uruz
