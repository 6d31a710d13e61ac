// The body of a model request as compact JSON text, written without holding the
// conversation as one JSON value: each message is converted and written in turn,
// so a request costs its text and one message's value at a time. The text is
// shared, so that every attempt of a retried call sends it without a copy.
//
// A long text lives in pages mapped for it alone (mapped_string.hpp), returned to
// the system when the request is done: a request may be written on any worker.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "mapped_string.hpp"

namespace uruz {

using BodyString = MappedString;
using BodyText = std::shared_ptr<const BodyString>;

// The compact text of a whole value, for small bodies built as one value.
BodyText json_body(const Json& value);

// Appends the compact text of element `i` of a body's list onto `out`, the body.
using ElementWriter = std::function<void(BodyString& out, size_t i)>;

// `head` is the body without its list: an object whose member `list_key` is an
// empty array. The text is that of `head` with the array holding the texts
// `write_element` gives for 0 to `count - 1`: byte for byte what `to_text` gives
// for the whole value when each is the text of its element's value.
// `list_size_hint` estimates the list's text: the text is written into one buffer
// reserved up front, so a long conversation is not copied again as the text grows.
// `last_members`, when given, is the text of members whose keys sort after every
// key of `head` (",\"key\":value..."), written before the closing brace.
BodyText write_body_text(const Json& head, std::string_view list_key, size_t count, const ElementWriter& write_element,
                         size_t list_size_hint, std::string_view last_members = {});

}  // namespace uruz
