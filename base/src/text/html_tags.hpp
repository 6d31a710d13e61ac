// How the HTML tokenizer reads what the nesting scan needs of a page: where a tag
// ends (a quoted attribute value may hold ">"), whether it closes itself, its
// attributes; where an element's raw text ends (script data with its escapes);
// whether the page is read in quirks mode. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "text/ascii_case.hpp"

namespace uruz::html {

inline char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// What ends a tag's name.
inline bool is_tag_delimiter(char c) { return text::is_html_space(c) || c == '/' || c == '>'; }

// What a tag holds after its name: where it ends (one past its ">"; npos when the
// input ends inside it), whether it closes itself ("/>" after its attributes)
// and its attributes as written.
struct TagEnd {
  size_t end = std::string_view::npos;
  bool self_closing = false;
  std::string_view attributes;
};

TagEnd scan_tag(std::string_view html, size_t from);

// One attribute of a tag as the tokenizer reads it from the text after the tag's
// name: `text[begin, end)` as written, its name lower-cased and its value.
// Reading goes on at `next`.
struct AttributeAt {
  size_t begin = 0;
  size_t end = 0;
  size_t next = 0;
  std::string name;
  std::string_view value;
};

// The first attribute at or after `from`; nullopt at the end of the tag.
std::optional<AttributeAt> attribute_at(std::string_view text, size_t from);

// Calls `attribute(name, value)` for each attribute of a tag as the tokenizer
// reads them from the text after the tag's name; names lower-cased, a later one
// of the same name dropped.
template <class F>
void for_each_attribute(std::string_view text, F&& attribute) {
  std::unordered_set<std::string> seen;
  size_t at = 0;
  while (auto found = attribute_at(text, at)) {
    at = found->next;
    if (seen.insert(found->name).second) attribute(found->name, found->value);
  }
}

// The attributes of a tag that holds more than `max` (the text after its name,
// without the "/" that closes it itself): the first `max` of different names as
// written, each after a blank; nullopt when it holds at most `max`.
std::optional<std::string> bounded_attributes(std::string_view text, size_t max);

// An input whose type is hidden; an annotation-xml whose encoding makes its
// contents HTML; a font with a color, face or size attribute (which leaves foreign
// content).
bool hidden_input(std::string_view attributes);
bool html_annotation(std::string_view attributes);
bool has_font_attribute(std::string_view attributes);

// Whether `html` holds "</name" (or "<name") at `at`, ASCII case ignored, followed
// by a character that ends a tag name.
bool end_tag_at(std::string_view html, size_t at, std::string_view name);
bool start_tag_at(std::string_view html, size_t at, std::string_view name);

// Where the end tag of raw-text element `name` starts, from `from` on; npos when
// it never comes. Script data knows its escaped states: a "</script>" inside
// "<!--<script>" does not end it.
size_t raw_text_end(std::string_view html, std::string_view name, size_t from);

// Whether the page is read in quirks mode: gumbo itself is asked about the
// document type declaration the page starts with (after white space and
// comments), and a page without one is.
bool quirks_mode(std::string_view html);

}  // namespace uruz::html
