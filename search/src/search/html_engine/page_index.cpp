/*
 * Walks a gumbo tree once, depth first, and lays it out as a flat list of elements plus one folded
 * text. Each element is numbered when it is entered and its subtree and text ranges are closed
 * when it is left. Lookups then need only those ranges: a binary search finds a match inside an
 * element, and a slice of the shared text gives its content.
 */
#include "search/html_engine/page_index.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "search/hit_text.hpp"
#include "search/search_error.hpp"

namespace uruz::search {

namespace {

bool is_element(const GumboNode* node) { return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE; }

const GumboVector* children_of(const GumboNode* node) {
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  if (is_element(node)) return &node->v.element.children;
  return nullptr;
}

}  // namespace

void throw_if_stopped(const runtime::CancellationToken& stop) {
  if (stop.is_cancelled()) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

PageIndex::PageIndex(const GumboNode* root, const runtime::CancellationToken& stop) {
  FoldedText text;
  // A node whose children are being visited; `next` is the next child's index.
  struct Open {
    const GumboNode* node;
    unsigned next;
    uint32_t entry;
  };
  // The path from the root is kept on the heap, so deeply nested markup cannot exhaust the call
  // stack.
  std::vector<Open> open;
  if (root != nullptr && children_of(root) != nullptr) open.push_back({root, 0, kNone});
  size_t visited = 0;
  while (!open.empty()) {
    Open& top = open.back();
    const GumboVector& children = *children_of(top.node);
    if (top.next == children.length) {
      if (top.entry != kNone) {
        // Elements are numbered in document order, so everything added since this one was entered
        // lies below it: an element 2 with two descendants, 3 and 4, gets end 5.
        entries_[top.entry].end = size();
        entries_[top.entry].text_end = text.size();
      }
      open.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children.data[top.next++]);
    if (++visited % 1024 == 0) throw_if_stopped(stop);
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE: text.append(child->v.text.text); break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        // Far more than a page of the size the fetcher reads can hold.
        if (entries_.size() >= kNone) throw SearchError::parse("the page holds too many elements");
        const uint32_t entry = size();
        // Both ends are provisional, as for an empty element, until its children are done.
        entries_.push_back(Entry{child, top.entry, entry + 1, text.size(), text.size()});
        open.push_back({child, 0, entry});  // `top` is not used past this point
        break;
      }
      default: break;  // comments and the like hold no page text
    }
  }
  text_ = std::move(text).take();
}

uint32_t PageIndex::first_within(const std::vector<uint32_t>& matches, uint32_t i) const {
  // The search starts past `i` itself. For element 2 with end 5 and matches 2, 4 and 7 it finds 4;
  // had it found 7, that would lie outside the subtree.
  auto it = std::upper_bound(matches.begin(), matches.end(), i);
  if (it == matches.end() || *it >= entries_[i].end) return kNone;
  return *it;
}

std::string PageIndex::text(uint32_t i, size_t max_bytes) const {
  const Entry& e = entries_[i];
  // A blank pending when the element was entered is written after `text_begin`, so the slice may
  // start with one, which cut_folded drops.
  return cut_folded(std::string_view(text_).substr(e.text_begin, e.text_end - e.text_begin), max_bytes);
}

}  // namespace uruz::search
