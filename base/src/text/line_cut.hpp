// One line of a document cut to the width a report shows, so that a report holds
// no more than its number of lines times the width, whatever the document. Pure
// function; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace uruz::text {

// The characters a report shows of one line.
inline constexpr size_t kShownLineWidth = 500;

// `line` as it is when it has at most `width` characters (bytes that are not
// UTF-8 count one each); otherwise its first `width` characters, cut on a
// character boundary, followed by " … [{n} more characters]".
std::string cut_line(std::string_view line, size_t width = kShownLineWidth);

}  // namespace uruz::text
