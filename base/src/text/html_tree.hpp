// One HTML page parsed by gumbo, as browsers repair it. Nests deeper than 512
// elements are flattened first, and gumbo's memory comes from an arena freed at
// once, so neither parsing nor tear-down depends on the depth of the markup. The
// tree is read-only; one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gumbo.h>

namespace uruz {

class HtmlTree {
 public:
  // The tree points into `html` (for the original text of its nodes): the text
  // must outlive it.
  explicit HtmlTree(std::string_view html);
  ~HtmlTree();
  HtmlTree(const HtmlTree&) = delete;
  HtmlTree& operator=(const HtmlTree&) = delete;

  // The document node, or nullptr when the parser gave up.
  const GumboNode* document() const { return document_; }

 private:
  class Arena;
  std::unique_ptr<Arena> arena_;
  std::string flat_;  // the flattened text, when the markup nests too deep
  GumboOutput* output_ = nullptr;
  const GumboNode* document_ = nullptr;
};

// Elements whose content is never shown as page text: scripts, styles, the head,
// templates and the fallbacks of embedded content.
bool is_hidden_element(GumboTag tag);

}  // namespace uruz
