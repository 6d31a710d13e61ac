// An HTML page as Markdown: headings as "#" lines, paragraphs apart by a blank
// line, emphasis as "*" and "**", links and images in brackets, lists marked "- "
// or "N. " with nested ones indented under their item, inline code in backticks,
// preformatted text in fenced blocks, block quotes under "> " and tables as pipe
// tables with the first row as their head. Scripts, styles, templates and the page
// head are left out; characters that Markdown would read as markup are escaped.
// Markup is repaired as browsers repair it, and any depth of nesting is safe.
// Pure function; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace uruz {

// The Markdown text, without blank lines at either end; nullopt when the page
// cannot be parsed at all. Containers nested deeper than kMarkdownPrefixLevels
// (lists, quotes) write the prefix of that depth, so no line's prefix grows with
// the nest. The text stops at the last whole line within `max_bytes`; a page
// whose text goes on then ends in a line "… [truncated]".
std::optional<std::string> html_to_markdown(std::string_view html, size_t max_bytes = SIZE_MAX);

inline constexpr size_t kMarkdownPrefixLevels = 16;

}  // namespace uruz
