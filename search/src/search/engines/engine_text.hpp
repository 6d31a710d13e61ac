// Text helpers the engines share: the query as it goes into a request address,
// and snippet markup reduced to its text. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace uruz::search {

// `text` percent-encoded byte by byte as UTF-8: ASCII letters, digits and "-_.~"
// stay, every other byte (the space too) becomes "%" and two upper-case hex digits.
std::string encode_query_text(std::string_view text);

// `text` without its tags: everything from a "<" up to the next ">" is dropped,
// the two brackets included; a ">" outside a tag is dropped too, and after a "<"
// that is never closed nothing is kept. Entities stay as they are.
std::string strip_html_tags(std::string_view text);

}  // namespace uruz::search
