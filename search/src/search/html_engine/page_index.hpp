// A parsed result page laid out so that reading its hits costs time in proportion
// to the page, however its items nest: its elements in document order, each
// knowing its parent and where its subtree ends, and the page's text folded once
// (search/hit_text.hpp), each element knowing where its own text lies in it. A
// selector is matched over it in one pass (CssSelector::select); the first match
// inside an element and the text of an element are then found without walking the
// element's subtree again, and no text is copied beyond what is asked for.
// Built once per page, read-only after; any number of threads may read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gumbo.h>

#include "runtime/cancellation.hpp"

namespace uruz::search {

class PageIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Every element below `root` (a document or an element), `root` itself not
  // included; none for a page that was not parsed (nullptr). The tree must
  // outlive the index. Throws
  // boost::system::system_error(operation_aborted) once `stop` is cancelled.
  explicit PageIndex(const GumboNode* root, const runtime::CancellationToken& stop = {});

  uint32_t size() const { return static_cast<uint32_t>(entries_.size()); }
  const GumboNode* element(uint32_t i) const { return entries_[i].node; }
  // kNone for an element whose parent is `root`.
  uint32_t parent(uint32_t i) const { return entries_[i].parent; }

  // The first of `matches` (ascending indices, as CssSelector::select gives them)
  // inside the subtree of `i`, `i` itself not counted; kNone when there is none.
  uint32_t first_within(const std::vector<uint32_t>& matches, uint32_t i) const;

  // All text below element `i` in document order, without separators, white space
  // folded and trimmed, cut at `max_bytes` with "…" (cut_folded).
  std::string text(uint32_t i, size_t max_bytes) const;

 private:
  struct Entry {
    const GumboNode* node;
    uint32_t parent;
    uint32_t end;  // one past the last element of the subtree
    size_t text_begin;
    size_t text_end;
  };
  std::vector<Entry> entries_;
  std::string text_;
};

// Throws boost::system::system_error(operation_aborted) when `stop` is cancelled.
void throw_if_stopped(const runtime::CancellationToken& stop);

}  // namespace uruz::search
