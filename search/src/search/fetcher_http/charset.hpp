// Turning a fetched body into UTF-8 text by the charset its answer declares.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace uruz::search {

// The "charset" parameter of a Content-Type value (name matched without regard
// to case, quotes removed), or nullopt when there is none.
std::optional<std::string> charset_of(std::string_view content_type);

// `body` decoded from `charset` into UTF-8 through the C library's converters;
// each byte that does not decode, and a sequence cut off at the end, becomes
// U+FFFD. No charset, UTF-8, or a charset the C library does not know (or a name
// of other characters than letters, digits and "-_.:+"): `body`
// read as UTF-8, ill-formed bytes replaced the same way.
std::string decode_to_utf8(std::string_view body, const std::optional<std::string>& charset);

}  // namespace uruz::search
