// CSS selectors over pages parsed by gumbo, as far as result pages need them:
// type (or "*"), ".class", "[attr]", "[attr=v]", "[attr^=v]" (values bare or in
// single or double quotes), compounds of these, the descendant combinator and
// comma-separated lists. Tag and attribute names match without regard to ASCII
// case, classes and values exactly. A selector is matched over a PageIndex in one
// pass over its elements, so matching costs time in proportion to the page. A
// compiled selector is immutable; any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gumbo.h>

#include "runtime/cancellation.hpp"

namespace uruz::search {

class PageIndex;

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

  // The elements of `page` that match one selector of the list, as ascending
  // indices (document order); any ancestor of an element in the page may satisfy
  // the descendant steps. Throws boost::system::system_error(operation_aborted)
  // once `stop` is cancelled.
  std::vector<uint32_t> select(const PageIndex& page, const runtime::CancellationToken& stop = {}) const;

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

}  // namespace uruz::search
