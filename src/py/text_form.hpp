// The shared notation of the value classes' text forms: texts quoted with
// backslash escapes, optional values as "None" or "Some(...)", booleans as "true"
// or "false", byte-bounded previews of long texts. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace uruz::py {

// `text` between double quotes; the double quote, the backslash, tab, carriage
// return, line feed and NUL are escaped with a backslash, other non-printable
// characters written as \u{hex}. A single quote stays as it is. Bytes that are not
// valid UTF-8 are written as \x{hex}.
std::string debug_form(std::string_view text);

// Whether `text` holds a control character (C0, DEL, C1) or a Unicode line or
// paragraph separator: anything that could start a new line in a line-based format.
bool has_control_character(std::string_view text);

// "None", or "Some(" + debug_form(*text) + ")".
std::string debug_form_optional(const std::optional<std::string>& text);

// "[" + the quoted items joined by ", " + "]".
std::string debug_form_list(const std::vector<std::string>& items);

// "true" or "false".
const char* bool_text(bool value);

// "None" or "Some(...)": whether an optional nested value is set.
const char* presence_text(bool present);

// `text` whole when it has at most `max_bytes` bytes, else its longest prefix of at
// most `max_bytes` bytes that ends on a character boundary, followed by "...".
std::string preview(std::string_view text, size_t max_bytes);

// The shortest decimal text that reads back as `value`, without a trailing ".0"
// (1.0 gives "1", 0.5 gives "0.5").
std::string shortest_decimal(double value);

}  // namespace uruz::py
