// Turning a fetched body into UTF-8 text by the charset its answer declares: the
// Content-Type's charset parameter, else a byte-order mark, else (for an HTML
// page) a <meta> among its first 1,024 bytes, else UTF-8. Labels are read as
// browsers read them: "iso-8859-1", "latin1" and "us-ascii" name windows-1252
// (pages so labelled use its punctuation in 0x80-0x9F), "utf-16" without a mark
// is little-endian. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace uruz::text {

// The "charset" parameter of a Content-Type value (name matched without regard
// to case, quotes removed), or nullopt when there is none.
std::optional<std::string> charset_of(std::string_view content_type);

// The charset label a <meta charset> or <meta http-equiv="content-type"> names
// among the first 1,024 bytes of `html`, lower-cased, as a browser's prescan of
// the page finds it; nullopt when there is none.
std::optional<std::string> meta_charset(std::string_view html);

// `body` decoded from the charset `label` names into UTF-8; each byte that does
// not decode, and a sequence cut off at the end, becomes U+FFFD. UTF-8, UTF-16
// and windows-1252 (with their labels) are decoded here, other charsets through
// the C library's converters. No label, or one nobody knows (or a name of other
// characters than letters, digits and "-_.:+"): `body` read as UTF-8, ill-formed
// bytes replaced the same way. A byte-order mark of the charset named is dropped;
// under "utf-16" it also tells the byte order.
std::string decode_to_utf8(std::string_view body, const std::optional<std::string>& label);

// A fetched body as UTF-8 by what its answer declares (see the top of this file).
// `content_type` is the answer's Content-Type ("" when it has none); it names an
// HTML page when its type is text/html.
std::string decode_fetched_body(std::string_view body, std::string_view content_type);

}  // namespace uruz::text
