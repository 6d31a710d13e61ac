/*
 * Works on the bytes of one tag or raw text element at a time, without building a tree. scan_tag
 * finds where a tag ends and hands back its attribute bytes, which attribute_at splits one by one
 * and the predicates query by name. raw_text_end relies on the two tag matchers to find where an
 * element's text stops. The functions share no state and speak in byte offsets into the text they
 * are given.
 */
#include "text/html_tags.hpp"

#include <algorithm>

#include <gumbo.h>

namespace uruz::html {

using text::is_html_space;

// The result's `end` stops after the name or value, while `next` is where the following call
// resumes. In "a b" from 0, `end` is 1 but `next` is 2, since the space had to be crossed to look
// for "=".
std::optional<AttributeAt> attribute_at(std::string_view text, size_t from) {
  size_t i = from;
  const size_t n = text.size();
  while (i < n && (is_html_space(text[i]) || text[i] == '/')) ++i;
  if (i >= n || text[i] == '>') return std::nullopt;
  AttributeAt out;
  out.begin = i;
  // A name may start with "=".
  out.name += lower_ascii(text[i++]);
  while (i < n && !is_html_space(text[i]) && text[i] != '/' && text[i] != '>' && text[i] != '=')
    out.name += lower_ascii(text[i++]);
  out.end = i;
  while (i < n && is_html_space(text[i])) ++i;
  if (i < n && text[i] == '=') {
    ++i;
    while (i < n && is_html_space(text[i])) ++i;
    if (i < n && (text[i] == '"' || text[i] == '\'')) {
      size_t close = text.find(text[i], i + 1);
      // An unclosed quote takes the rest of the text as its value; the min below then keeps `next`
      // from passing the end.
      if (close == std::string_view::npos) close = n;
      out.value = text.substr(i + 1, close - i - 1);
      i = std::min(close + 1, n);
    } else {
      const size_t from_value = i;
      while (i < n && !is_html_space(text[i]) && text[i] != '>') ++i;
      out.value = text.substr(from_value, i - from_value);
    }
    out.end = i;
  }
  out.next = i;
  return out;
}

// Counting includes repeated names and stops at max + 1. With max 2, "a=1 A=2 b c" counts to 3 and
// gives " a=1 b": names compare in lower case, but what is kept retains its spelling.
std::optional<std::string> bounded_attributes(std::string_view text, size_t max) {
  size_t count = 0;
  for (auto found = attribute_at(text, 0); found && count <= max; found = attribute_at(text, found->next)) ++count;
  if (count <= max) return std::nullopt;
  std::string out;
  std::unordered_set<std::string> seen;
  for (auto found = attribute_at(text, 0); found && seen.size() < max; found = attribute_at(text, found->next)) {
    if (!seen.insert(found->name).second) continue;
    out += ' ';
    out.append(text.substr(found->begin, found->end - found->begin));
  }
  return out;
}

bool hidden_input(std::string_view attributes) {
  bool hidden = false;
  for_each_attribute(attributes, [&](const std::string& name, std::string_view value) {
    // "hidden" has six bytes, so a value of another length is passed over before it is lowered.
    if (name != "type" || value.size() != 6) return;
    std::string lower;
    for (char c : value) lower += lower_ascii(c);
    hidden = lower == "hidden";
  });
  return hidden;
}

bool html_annotation(std::string_view attributes) {
  bool html = false;
  for_each_attribute(attributes, [&](const std::string& name, std::string_view value) {
    if (name != "encoding") return;
    std::string lower;
    for (char c : value) lower += lower_ascii(c);
    // The whole value must match: "text/html; charset=utf-8" does not.
    html = lower == "text/html" || lower == "application/xhtml+xml";
  });
  return html;
}

bool has_font_attribute(std::string_view attributes) {
  bool found = false;
  for_each_attribute(attributes, [&](const std::string& name, std::string_view) {
    // Presence is enough; the value is not looked at.
    found = found || name == "color" || name == "face" || name == "size";
  });
  return found;
}

// `from` is where the attributes start, after the tag name. For <a b="x>y"> and from 2, the quoted
// ">" is skipped, `end` is 11 and `attributes` holds the bytes from 2 up to 10.
TagEnd scan_tag(std::string_view html, size_t from) {
  TagEnd out;
  const size_t begin = from;
  size_t i = from;
  const size_t n = html.size();
  auto done = [&](size_t gt, bool self_closing) {
    out.end = gt + 1;
    out.self_closing = self_closing;
    out.attributes = html.substr(begin, gt - begin);
    return out;
  };
  while (i < n) {
    char c = html[i];
    if (is_html_space(c)) {
      ++i;
      continue;
    }
    if (c == '>') return done(i, false);
    if (c == '/') {
      // The "/" stays in `attributes`; attribute_at skips it.
      if (i + 1 < n && html[i + 1] == '>') return done(i + 1, true);
      ++i;
      continue;
    }
    // An attribute name, which may start with "=".
    ++i;
    while (i < n && !is_html_space(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=') ++i;
    while (i < n && is_html_space(html[i])) ++i;
    if (i >= n || html[i] != '=') continue;
    ++i;
    while (i < n && is_html_space(html[i])) ++i;
    if (i >= n) break;
    if (html[i] == '"' || html[i] == '\'') {
      size_t close = html.find(html[i], i + 1);
      // A quote that never closes leaves the tag without an end, so the result goes back unfilled.
      if (close == std::string_view::npos) return out;
      i = close + 1;
      continue;
    }
    if (html[i] == '>') return done(i, false);
    // An unquoted value: a "/" in it is part of it.
    while (i < n && !is_html_space(html[i]) && html[i] != '>') ++i;
  }
  return out;
}

// `name` must be lower case and `at` no greater than the size, or the subtraction wraps. The 3
// counts "</" and the delimiter, so a name cut off by the end of the text does not match.
bool end_tag_at(std::string_view html, size_t at, std::string_view name) {
  if (html.size() - at < name.size() + 3 || html[at] != '<' || html[at + 1] != '/') return false;
  for (size_t k = 0; k < name.size(); ++k)
    if (lower_ascii(html[at + 2 + k]) != name[k]) return false;
  return is_tag_delimiter(html[at + 2 + name.size()]);
}

bool start_tag_at(std::string_view html, size_t at, std::string_view name) {
  if (html.size() - at < name.size() + 2 || html[at] != '<') return false;
  for (size_t k = 0; k < name.size(); ++k)
    if (lower_ascii(html[at + 1 + k]) != name[k]) return false;
  return is_tag_delimiter(html[at + 1 + name.size()]);
}

// Returns the offset of the end tag's "<", not the one past it, or npos when nothing closes the
// element.
size_t raw_text_end(std::string_view html, std::string_view name, size_t from) {
  if (name != "script") {
    for (size_t at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2))
      if (end_tag_at(html, at, name)) return at;
    return std::string_view::npos;
  }
  // In <!--<script></script>--></script> the first end tag only steps from DoubleEscaped back to
  // Escaped, "-->" returns to Data, and the last end tag, at 24, is the result.
  enum { Data, Escaped, DoubleEscaped } state = Data;
  for (size_t i = from; i < html.size(); ++i) {
    if (html[i] == '-' && state != Data && html.compare(i, 3, "-->") == 0) {
      state = Data;
      i += 2;
      continue;
    }
    if (html[i] != '<') continue;
    if (state == Data && html.compare(i, 4, "<!--") == 0) {
      state = Escaped;
      i += 1;  // "<!-->" ends the escape at once: its "--" is scanned again
      continue;
    }
    if (end_tag_at(html, i, "script")) {
      if (state == DoubleEscaped) {
        state = Escaped;
        continue;
      }
      return i;
    }
    if (state == Escaped && start_tag_at(html, i, "script")) state = DoubleEscaped;
  }
  return std::string_view::npos;
}

bool quirks_mode(std::string_view html) {
  size_t i = 0;
  while (i < html.size()) {
    if (is_html_space(html[i])) {
      ++i;
    } else if (html.compare(i, 4, "<!--") == 0) {
      // Starting at i + 2 lets the opening's own dashes close the comment, as in "<!-->".
      size_t a = html.find("-->", i + 2);
      size_t b = html.find("--!>", i + 4);
      if (a == std::string_view::npos && b == std::string_view::npos) return true;
      i = std::min(a == std::string_view::npos ? html.size() : a + 3,
                   b == std::string_view::npos ? html.size() : b + 4);
    } else {
      break;
    }
  }
  std::string opening;
  for (char c : html.substr(i, 9)) opening += lower_ascii(c);
  if (opening != "<!doctype") return true;
  size_t end = html.find('>', i);
  if (end == std::string_view::npos) return true;
  // Parsing stops at the doctype's ">", so the cost does not grow with the page behind it.
  const std::string_view declaration = html.substr(0, end + 1);
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, declaration.data(), declaration.size());
  // Limited quirks is a separate value in gumbo and yields false here. The mode is read before the
  // output that holds it is destroyed.
  const bool quirks = out->document->v.document.doc_type_quirks_mode == GUMBO_DOCTYPE_QUIRKS;
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return quirks;
}

}  // namespace uruz::html
