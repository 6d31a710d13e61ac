// An HTML page as readable plain text: block elements on lines of their own,
// list items marked ("- " or "N. ", nested ones indented), one line per table row
// with the cells separated by " | ", words wrapped at a given width, no other
// decoration. Scripts, styles, templates and the page head are left out; the
// alternative text of images is kept. Any input is accepted: markup is repaired as
// browsers repair it and bytes that are not UTF-8 become U+FFFD. The tree is
// walked with an explicit stack, so any depth of nesting is safe. Pure function;
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace uruz {

class ParseBudget;

// No line is longer than `width` characters unless it holds a single word that
// is; indentation never takes more than half the width. Lines are joined by
// "\n"; there are no blank lines at either end. The text stops at the last whole
// line within `max_bytes`; a page whose text goes on then ends in a line
// "… [truncated]".
std::string html_to_text(std::string_view html, size_t width, size_t max_bytes = SIZE_MAX);

// The same for a document reader: the page's tree is held as nodes of the budget
// while it renders, and the rendered text is charged; a page past either throws
// ParseBoundExceeded, and is not parsed when its tree alone would pass the budget
// (its nodes, or more text than the budget has left).
std::string html_to_text(std::string_view html, size_t width, ParseBudget& budget);

// What marks text cut at a bound.
inline constexpr std::string_view kTruncatedMark = "… [truncated]";

// The width the document readers render HTML at.
inline constexpr size_t kRenderWidth = 80;

}  // namespace uruz
