// A text cut into pieces of bounded size, for streams whose readers take it in
// parts (a command's output, a tool's deltas). Pure function; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace uruz::text {

// `text` in order, in pieces of at most `cap` bytes (at least 4): each ends after
// the last line break that fits, else on the last character boundary that fits
// (bytes that are not UTF-8 count one each). A text that fits is one piece; an
// empty text is none.
std::vector<std::string> cut_into_pieces(std::string text, size_t cap);

}  // namespace uruz::text
