// Text helpers the engines share: the query as it goes into a request address,
// snippet markup reduced to its text, and the address a result link leads to.
// Pure functions; any thread.
#pragma once

#include <optional>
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

// The address the result link `href` leads to, read against the result page at
// `base` (an absolute http or https address) as a browser reads it: blanks and
// control characters at either end and every tab and line break inside are
// dropped, and what is left of control characters and Unicode line separators is
// percent-encoded; a path ("/..."), a scheme-relative address ("//host/...") and
// any other relative reference are made absolute against `base`. Nothing unless
// that is an http or https address with a host, of at most kMaxAddressBytes:
// "javascript:", "data:", "vbscript:", "file:" and the like give nothing.
std::optional<std::string> absolute_http_address(std::string_view base, std::string_view href);

}  // namespace uruz::search
