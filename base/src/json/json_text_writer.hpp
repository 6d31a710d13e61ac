// The compact JSON text of a value written onto the end of a string, byte for byte
// what `to_text` gives, at the speed of copying: runs of text that need no escape
// go over in one piece. For long request bodies, written message by message.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "json/json.hpp"
#include "mapped_string.hpp"

namespace uruz {

// Appends the compact text of `value`, as `to_text(value)` writes it.
void append_text(std::string& out, const Json& value);
void append_text(MappedString& out, const Json& value);

// Appends `text` as a JSON string, quotes included, as `to_text(Json(text))` writes it.
void append_string_text(std::string& out, std::string_view text);
void append_string_text(MappedString& out, std::string_view text);

}  // namespace uruz
