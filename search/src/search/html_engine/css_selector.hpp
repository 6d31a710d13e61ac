// CSS selectors over pages parsed by gumbo, as far as result pages need them:
// type (or "*"), ".class", "[attr]", "[attr=v]", "[attr^=v]" (values bare or in
// single or double quotes), compounds of these, the descendant combinator and
// comma-separated lists. Tag and attribute names match without regard to ASCII
// case, classes and values exactly. A compiled selector is immutable; any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gumbo.h>

namespace uruz::search {

// What a selector that does not compile gives: what() is the reason alone.
class SelectorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CssSelector {
 public:
  // Throws SelectorError.
  static CssSelector compile(std::string_view text);

  const std::string& text() const { return text_; }

  // Whether the element matches one selector of the list; its ancestors anywhere
  // in the document may satisfy the descendant steps.
  bool matches(const GumboNode* element) const;

  // The first descendant of `root` (not `root` itself) that matches, in document
  // order; nullptr when none does.
  const GumboNode* first_match(const GumboNode* root) const;

  // Every descendant of `root` that matches, in document order.
  std::vector<const GumboNode*> select(const GumboNode* root) const;

  struct Condition {
    enum class Kind { Class, Has, Equals, Prefix } kind;
    std::string name;   // the class, or the attribute name in lower case
    std::string value;  // what the attribute equals or starts with
  };
  struct Compound {
    std::string tag;  // lower case; empty for any element
    std::vector<Condition> conditions;
  };
  // The compounds of one selector, leftmost first; each is a descendant of the
  // one before it.
  using Complex = std::vector<Compound>;

 private:
  std::string text_;
  std::vector<Complex> list_;
};

// The value of the element's attribute `name` (lower case), or nullptr.
const char* attribute_of(const GumboNode* element, const char* name);

// All text below the element, in document order with no separators, trimmed of
// white space at both ends.
std::string text_of(const GumboNode* element);

}  // namespace uruz::search
