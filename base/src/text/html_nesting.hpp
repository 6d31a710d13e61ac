// Bounding how deep HTML nests before a parser builds its tree, and how many
// attributes its tags hold (the builder compares each with those before it, so a
// tag of many costs the square of their number). The scan runs
// the HTML tree builder's rules for its stack of open elements (the elements a
// start tag closes or implies, formatting elements it reopens, tables, foreign
// content, raw text and comments) without building the tree. Where it cannot
// know what the builder does, it counts the deeper nest, so the builder never
// nests deeper than the scan counts; misjudged markup only ever loses some of its
// structure, never its text. Pure function; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace uruz {

// The most attributes a tag keeps: the first of different names (the builder
// drops a later one of a name it has). Pages people write hold a few dozen at most.
inline constexpr size_t kMaxTagAttributes = 256;

struct HtmlNesting {
  // `html` without the start tags that would nest deeper than the depth and
  // without the end tags that close those, with the attributes of a tag that
  // holds more than kMaxTagAttributes bounded, and without a tag cut off by the
  // end of `html` that holds more (the builder drops it); nothing when no tag is
  // changed. Everything else, text included, is kept byte for byte.
  std::optional<std::string> flattened;
  // The nodes a tree of what is kept holds, as the scan counts them: elements
  // (implied and reopened ones included), texts and comments.
  size_t nodes = 0;
  // The bytes of text (raw text and comments included) the tree's nodes hold, at
  // most.
  size_t text_bytes = 0;
};

// The builder's stack of open elements never gets deeper than about `max_depth`
// (plus the few formatting elements a text may reopen) for what is kept.
HtmlNesting bound_html_nesting(std::string_view html, size_t max_depth);

// bound_html_nesting's flattened text alone.
std::optional<std::string> flatten_deep_html(std::string_view html, size_t max_depth);

}  // namespace uruz
