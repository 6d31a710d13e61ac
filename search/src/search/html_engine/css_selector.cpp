#include "search/html_engine/css_selector.hpp"

#include <cstring>

#include <fmt/format.h>

#include "search/html_engine/page_index.hpp"
#include "text/ascii_case.hpp"

namespace uruz::search {

namespace {

using text::ascii_lower;

bool is_name_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         u >= 0x80;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A recursive-descent reader of one selector list; every failure names what was
// expected and the byte offset where it went wrong.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::vector<CssSelector::Complex> list() {
    std::vector<CssSelector::Complex> out;
    while (true) {
      skip_blanks();
      if (at_end() || peek() == ',')
        fail(out.empty() && at_end() ? "empty selector" : fmt::format("empty selector in list at offset {}", pos_));
      out.push_back(complex());
      if (at_end()) return out;
      ++pos_;  // the ","
    }
  }

 private:
  // Compounds separated by white space, up to "," or the end.
  CssSelector::Complex complex() {
    CssSelector::Complex out;
    while (true) {
      out.push_back(compound());
      const size_t before = pos_;
      skip_blanks();
      if (at_end() || peek() == ',') return out;
      if (pos_ == before) fail(unexpected());
    }
  }

  CssSelector::Compound compound() {
    CssSelector::Compound out;
    const size_t start = pos_;
    if (peek() == '*') {
      ++pos_;
    } else if (starts_name()) {
      out.tag = name();
      for (char& c : out.tag) c = ascii_lower(c);
    }
    while (!at_end()) {
      if (peek() == '.') {
        ++pos_;
        if (!starts_name()) fail(fmt::format("expected a class name at offset {}", pos_));
        out.conditions.push_back({CssSelector::Condition::Kind::Class, name(), {}});
      } else if (peek() == '[') {
        ++pos_;
        out.conditions.push_back(attribute());
      } else {
        break;
      }
    }
    if (pos_ == start) fail(unexpected());
    return out;
  }

  // After "[": name, then "]" or an operator, a value and "]".
  CssSelector::Condition attribute() {
    skip_blanks();
    if (!starts_name()) fail(fmt::format("expected an attribute name at offset {}", pos_));
    CssSelector::Condition out{CssSelector::Condition::Kind::Has, name(), {}};
    for (char& c : out.name) c = ascii_lower(c);
    skip_blanks();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return out;
    }
    if (!at_end() && peek() == '=') {
      out.kind = CssSelector::Condition::Kind::Equals;
      ++pos_;
    } else if (s_.substr(pos_).starts_with("^=")) {
      out.kind = CssSelector::Condition::Kind::Prefix;
      pos_ += 2;
    } else {
      fail(at_end() ? "expected ']' at the end" : unexpected());
    }
    skip_blanks();
    out.value = value();
    skip_blanks();
    if (at_end() || peek() != ']') fail(at_end() ? "expected ']' at the end" : unexpected());
    ++pos_;
    return out;
  }

  // A quoted string (no escapes) or a bare name.
  std::string value() {
    if (!at_end() && (peek() == '"' || peek() == '\'')) {
      const char quote = peek();
      const size_t open = pos_++;
      const size_t close = s_.find(quote, pos_);
      if (close == std::string_view::npos) fail(fmt::format("unterminated string at offset {}", open));
      std::string out(s_.substr(pos_, close - pos_));
      pos_ = close + 1;
      return out;
    }
    if (!starts_name()) fail(at_end() ? "expected a value at the end" : unexpected());
    return name();
  }

  // A name: letters, digits, "-", "_" and non-ASCII bytes, not starting with a
  // digit or with "-" and a digit.
  bool starts_name() const {
    if (at_end() || !is_name_char(peek())) return false;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (digit(peek())) return false;
    if (peek() == '-' && pos_ + 1 < s_.size() && digit(s_[pos_ + 1])) return false;
    return true;
  }
  std::string name() {
    const size_t start = pos_;
    while (!at_end() && is_name_char(peek())) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  std::string unexpected() const { return fmt::format("unexpected character '{}' at offset {}", peek(), pos_); }
  [[noreturn]] static void fail(const std::string& why) { throw SelectorError(why); }

  void skip_blanks() {
    while (!at_end() && is_blank(peek())) ++pos_;
  }
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  std::string_view s_;
  size_t pos_ = 0;
};

bool tag_is(const GumboNode* element, const std::string& tag) {
  if (tag.empty()) return true;
  const GumboElement& e = element->v.element;
  if (e.tag != GUMBO_TAG_UNKNOWN) return tag == gumbo_normalized_tagname(e.tag);
  GumboStringPiece original = e.original_tag;
  gumbo_tag_from_original_text(&original);
  if (original.length != tag.size()) return false;
  for (size_t i = 0; i < tag.size(); ++i)
    if (ascii_lower(original.data[i]) != tag[i]) return false;
  return true;
}

bool has_class(const char* classes, std::string_view wanted) {
  std::string_view all(classes);
  size_t i = 0;
  while (i < all.size()) {
    while (i < all.size() && is_blank(all[i])) ++i;
    const size_t start = i;
    while (i < all.size() && !is_blank(all[i])) ++i;
    if (i > start && all.substr(start, i - start) == wanted) return true;
  }
  return false;
}

bool meets(const GumboNode* element, const CssSelector::Condition& c) {
  using Kind = CssSelector::Condition::Kind;
  const char* value = attribute_of(element, c.kind == Kind::Class ? "class" : c.name.c_str());
  if (value == nullptr) return false;
  switch (c.kind) {
    case Kind::Class: return has_class(value, c.name);
    case Kind::Has: return true;
    case Kind::Equals: return c.value == value;
    // An empty prefix matches nothing, as in browsers. The value is not measured
    // first: an address may be megabytes long.
    case Kind::Prefix: return !c.value.empty() && std::strncmp(value, c.value.data(), c.value.size()) == 0;
  }
  return false;
}

bool matches_compound(const GumboNode* element, const CssSelector::Compound& compound) {
  if (!tag_is(element, compound.tag)) return false;
  for (const auto& c : compound.conditions)
    if (!meets(element, c)) return false;
  return true;
}

// Marks the elements of `page` that match `steps`. With descendant steps only, an
// element matches when its own compound is the last step and its ancestors, read
// from the top, hold the steps before it in order; taking each step at the first
// ancestor that meets it never misses a match a later one would give. So each
// element hands its children how many leading steps it and its ancestors hold,
// and two compound tests per element settle it.
void mark_matches(const PageIndex& page, const CssSelector::Complex& steps, const runtime::CancellationToken& stop,
                  std::vector<bool>& marked) {
  const size_t before_last = steps.size() - 1;
  std::vector<uint32_t> held(page.size());  // leading steps held by the element and its ancestors
  for (uint32_t i = 0; i < page.size(); ++i) {
    if (i % 1024 == 0) throw_if_stopped(stop);
    const GumboNode* element = page.element(i);
    const uint32_t parent = page.parent(i);
    const uint32_t above = parent == PageIndex::kNone ? 0 : held[parent];
    held[i] = above;
    if (above < before_last && matches_compound(element, steps[above])) held[i] = above + 1;
    if (above == before_last && matches_compound(element, steps.back())) marked[i] = true;
  }
}

}  // namespace

CssSelector CssSelector::compile(std::string_view text) {
  CssSelector out;
  out.text_ = std::string(text);
  out.list_ = Reader(text).list();
  return out;
}

std::vector<uint32_t> CssSelector::select(const PageIndex& page, const runtime::CancellationToken& stop) const {
  std::vector<bool> marked(page.size(), false);
  for (const Complex& steps : list_) mark_matches(page, steps, stop, marked);
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < page.size(); ++i)
    if (marked[i]) out.push_back(i);
  return out;
}

const char* attribute_of(const GumboNode* element, const char* name) {
  if (element == nullptr || (element->type != GUMBO_NODE_ELEMENT && element->type != GUMBO_NODE_TEMPLATE))
    return nullptr;
  const GumboAttribute* attr = gumbo_get_attribute(&element->v.element.attributes, name);
  return attr == nullptr ? nullptr : attr->value;
}

}  // namespace uruz::search
