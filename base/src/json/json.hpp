// The two JSON value types of the engine. `Json` is a free JSON value: its objects
// keep their members sorted by key (byte order), whatever order they were built in.
// `OrderedJson` keeps insertion order and is how records are written, member by
// member in their declared order.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace uruz {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Conversions between the two; objects of `Json` come out sorted, nested values too.
Json to_sorted(const OrderedJson& value);
OrderedJson to_ordered(const Json& value);

// Compact and two-space indented text. Invalid UTF-8 in strings is replaced with
// U+FFFD instead of failing, so writing never throws.
std::string to_text(const Json& value);
std::string to_text(const OrderedJson& value);
std::string to_pretty_text(const Json& value);
std::string to_pretty_text(const OrderedJson& value);

// A 32-bit float as the shortest number that reads back as the same float (0.7f is
// written 0.7, not 0.699999988079071); null when it is not finite.
Json f32_json(float value);

}  // namespace uruz
