#include "text/html_nesting.hpp"

#include <algorithm>
#include <initializer_list>
#include <unordered_map>
#include <vector>

#include "text/ascii_case.hpp"

namespace uruz {
namespace {

using text::is_html_space;

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements that never hold others: void ones, and those that close an open one of
// their kind (or are only ever one per page).
bool adds_no_depth(std::string_view name) {
  return one_of(name, {"area", "base",   "br",       "col",   "embed",    "hr",      "img",   "input", "link",
                       "meta", "param",  "source",   "track", "wbr",      "keygen",  "p",     "li",    "dt",
                       "dd",   "option", "optgroup", "tr",    "td",       "th",      "thead", "tbody", "tfoot",
                       "rb",   "rt",     "rtc",      "rp",    "colgroup", "caption", "html",  "head",  "body"});
}

bool is_raw_text(std::string_view name) {
  return one_of(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript"});
}

// The position of "</name" at or after `from`, ASCII case ignored; npos if none.
size_t find_end_tag(std::string_view html, std::string_view name, size_t from) {
  for (size_t at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2)) {
    if (html.size() - at - 2 < name.size()) return std::string_view::npos;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k) same = lower_ascii(html[at + 2 + k]) == name[k];
    if (same) return at;
  }
  return std::string_view::npos;
}

// One past the ">" that ends the tag starting at `from`; quoted attribute values
// may hold ">". npos for a tag cut off by the end of the input.
size_t tag_end(std::string_view html, size_t from) {
  char last = 0;  // the last character outside white space
  for (size_t i = from; i < html.size(); ++i) {
    char c = html[i];
    if (c == '>') return i + 1;
    if ((c == '"' || c == '\'') && last == '=') {
      size_t close = html.find(c, i + 1);
      if (close == std::string_view::npos) return close;
      i = close;
      last = c;
      continue;
    }
    if (!is_html_space(c)) last = c;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> flatten_deep_html(std::string_view html, size_t max_depth) {
  std::string out;
  size_t copied = 0;  // html[0, copied) is in `out` or left out
  bool changed = false;
  auto leave_out = [&](size_t begin, size_t end) {
    out.append(html.substr(copied, begin - copied));
    copied = end;
    changed = true;
  };
  std::vector<std::string> open;                   // at most max_depth names
  std::unordered_map<std::string, size_t> beyond;  // per name, start tags left out and not closed
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.substr(i, 4) == "<!--") {
      size_t end = html.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    if (html.substr(i + 1, 1) == "!" || html.substr(i + 1, 1) == "?") {
      // A declaration or a processing instruction ends at the first ">".
      size_t end = html.find('>', i + 2);
      if (end == std::string_view::npos) break;
      i = end + 1;
      continue;
    }
    bool closing = html.substr(i + 1, 1) == "/";
    size_t name_at = i + 1 + (closing ? 1 : 0);
    if (name_at >= html.size() || !is_ascii_letter(html[name_at])) {
      ++i;
      continue;
    }
    size_t name_end = name_at;
    std::string name;
    while (name_end < html.size() && !is_html_space(html[name_end]) && html[name_end] != '/' && html[name_end] != '>')
      name += lower_ascii(html[name_end++]);
    size_t end = tag_end(html, name_end);
    if (end == std::string_view::npos) break;
    const size_t start = i;
    i = end;
    if (closing) {
      auto dropped = beyond.find(name);
      if (dropped != beyond.end() && dropped->second > 0) {
        --dropped->second;
        leave_out(start, end);
        continue;
      }
      auto match = std::find(open.rbegin(), open.rend(), name);
      if (match != open.rend()) open.erase(std::next(match).base(), open.end());
      continue;
    }
    if (is_raw_text(name)) {
      size_t close = find_end_tag(html, name, end);
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    if (name == "plaintext") break;
    if (html[end - 2] == '/' || adds_no_depth(name)) continue;
    if (open.size() < max_depth) {
      open.push_back(std::move(name));
      continue;
    }
    ++beyond[name];
    leave_out(start, end);
  }
  if (!changed) return std::nullopt;
  out.append(html.substr(copied));
  return out;
}

}  // namespace uruz
