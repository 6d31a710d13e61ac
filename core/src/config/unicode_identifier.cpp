/*
 * Answers both identifier questions by binary search in tables of code point ranges.
 */
#include "config/unicode_identifier.hpp"

#include <algorithm>
#include <iterator>

namespace uruz::hcl {

namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

#include "config/unicode_identifier_table.inc"

template <size_t N>
bool in_table(const CodePointRange (&table)[N], char32_t cp) {
  // Finds the first range that starts after `cp`; only the one before it can contain `cp`. This
  // needs ranges sorted and disjoint.
  const auto* it = std::upper_bound(std::begin(table), std::end(table), cp,
                                    [](char32_t c, const CodePointRange& r) { return c < r.first; });
  return it != std::begin(table) && cp <= std::prev(it)->last;
}

}  // namespace

bool is_id_start(char32_t cp) { return in_table(kIdStart, cp); }

bool is_id_continue(char32_t cp) { return in_table(kIdContinue, cp); }

}  // namespace uruz::hcl
