// Text that names its encoding by a byte-order mark at its start, turned into
// UTF-8: UTF-8 itself (the mark dropped), UTF-16 and UTF-32 in either byte order.
// For files people write with editors that save so (project instructions). Pure
// functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace uruz {

enum class MarkedEncoding { Utf8, Utf16Le, Utf16Be, Utf32Le, Utf32Be };

// The encoding whose mark `bytes` begin with, if any.
std::optional<MarkedEncoding> byte_order_mark_encoding(std::string_view bytes);

// `bytes` as UTF-8 by their mark, the mark dropped; bytes without a mark, or with
// the UTF-8 one, come back as they are (less the mark). nullopt when what follows
// a UTF-16 or UTF-32 mark is not text of that encoding (an unpaired surrogate, a
// value above U+10FFFF, a length that is no whole number of units), except that
// with `cut` (the bytes are the start of a longer text) an unfinished last
// character is dropped.
std::optional<std::string> decode_by_byte_order_mark(std::string_view bytes, bool cut = false);

}  // namespace uruz
