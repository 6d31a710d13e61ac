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
#include <string>
#include <string_view>

namespace uruz {

// No line is longer than `width` characters unless it holds a single word that
// is; indentation never takes more than half the width. Lines are joined by
// "\n"; there are no blank lines at either end.
std::string html_to_text(std::string_view html, size_t width);

// The width the document readers render HTML at.
inline constexpr size_t kRenderWidth = 80;

}  // namespace uruz
