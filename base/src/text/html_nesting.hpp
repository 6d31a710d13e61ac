// Bounding how deep HTML nests before a parser builds its tree. The depth is
// counted by a light scan of the tags, which knows void elements, elements that
// close an open one of their kind, raw-text elements and comments, but is no
// parser: it may misjudge broken markup, and only ever costs such markup some of
// its structure, never its text. Pure function; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace uruz {

// `html` without the start tags that would open an element deeper than
// `max_depth` and without the end tags that close those; nothing when no tag is
// that deep. Everything else, text included, is kept byte for byte.
std::optional<std::string> flatten_deep_html(std::string_view html, size_t max_depth);

}  // namespace uruz
