/*
 * Turns a selector's compile failure into the SearchError that engines report, quoting the
 * selector before the reason.
 */
#include "search/html_engine/html_engine.hpp"

#include <fmt/format.h>

#include "search/search_error.hpp"

namespace uruz::search {

CssSelector compile_selector(std::string_view text) {
  try {
    return CssSelector::compile(text);
  } catch (const SelectorError& e) {
    throw SearchError::parse(fmt::format("Invalid CSS selector '{}': {}", text, e.what()));
  }
}

}  // namespace uruz::search
