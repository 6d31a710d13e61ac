// An HTML page as Markdown: headings as "#" lines, paragraphs apart by a blank
// line, emphasis as "*" and "**", links and images in brackets, lists marked "- "
// or "N. " with nested ones indented under their item, inline code in backticks,
// preformatted text in fenced blocks, block quotes under "> " and tables as pipe
// tables with the first row as their head. Scripts, styles, templates and the page
// head are left out; characters that Markdown would read as markup are escaped.
// Markup is repaired as browsers repair it, and any depth of nesting is safe.
// Pure function; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace uruz {

// The Markdown text, without blank lines at either end; nullopt when the page
// cannot be parsed at all.
std::optional<std::string> html_to_markdown(std::string_view html);

}  // namespace uruz
