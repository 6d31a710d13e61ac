// One HTML page parsed by gumbo, as browsers repair it. Nests deeper than 512
// elements are flattened first, and gumbo's memory comes from an arena freed at
// once, so neither parsing nor tear-down depends on the depth of the markup. A
// page of more nodes than the caller allows is not parsed at all. The tree is
// read-only; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <gumbo.h>

namespace uruz {

class HtmlTree {
 public:
  // The tree points into `html` (for the original text of its nodes): the text
  // must outlive it. A page whose tree would hold more than `max_nodes` nodes or
  // `max_text_bytes` of text (as the nesting scan counts them) is left unparsed.
  explicit HtmlTree(std::string_view html, size_t max_nodes = SIZE_MAX, size_t max_text_bytes = SIZE_MAX);
  ~HtmlTree();
  HtmlTree(const HtmlTree&) = delete;
  HtmlTree& operator=(const HtmlTree&) = delete;

  // The document node, or nullptr when the parser gave up or the page was left
  // unparsed.
  const GumboNode* document() const { return document_; }
  // The nodes the tree holds (or would have held), and the bytes of their text, as
  // the nesting scan counts them.
  size_t nodes() const { return nodes_; }
  size_t text_bytes() const { return text_bytes_; }
  // Whether the page was left unparsed for its number of nodes or its text.
  bool too_large() const { return too_large_; }

 private:
  class Arena;
  std::unique_ptr<Arena> arena_;
  std::string flat_;  // the flattened text, when the markup nests too deep
  GumboOutput* output_ = nullptr;
  const GumboNode* document_ = nullptr;
  size_t nodes_ = 0;
  size_t text_bytes_ = 0;
  bool too_large_ = false;
};

// Elements whose content is never shown as page text: scripts, styles, the head,
// templates and the fallbacks of embedded content.
bool is_hidden_element(GumboTag tag);

}  // namespace uruz
