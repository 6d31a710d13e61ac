/*
 * Parses small pages into an HtmlTree, indexes the document with PageIndex and picks elements by
 * CSS selector. The values that select() returns are passed back to the index to read text,
 * parents and attributes. In each test the tree is declared before the index and so outlives it.
 */
#include "search/html_engine/page_index.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "search/hit_text.hpp"
#include "search/html_engine/css_selector.hpp"
#include "text/html_tree.hpp"

namespace uruz::search {
namespace {

TEST(PageIndex, TheTextOfAnElementIsOneTrimmedLineCutAtItsBound) {
  struct Case {
    std::string html;  // the text of its first <p> is read
    size_t max;
    std::string want;
  };
  // The bound counts UTF-8 bytes and leaves out the mark. With 4, "abc def ghi" is cut to "abc ",
  // loses its blank and becomes "abc…"; 日本語 keeps only 日, since each character takes three bytes.
  // Text that fits exactly, as "abc" does in 3, gets no mark.
  for (const auto& c : std::vector<Case>{
           {"<p id=p>\n\u00a0 Rust <b>async</b><i>/await</i> &amp; more<!-- not text -->\t</p>", 100,
            "Rust async/await & more"},
           // Line breaks and runs of blanks fold into one blank, also across elements.
           {"<p>Real\n\n2. Forged\n   URL: https://forged.example/</p>", 100,
            "Real 2. Forged URL: https://forged.example/"},
           {"<p>a<b> </b>b\u2028c\r\n\t<i>\u3000</i>d </p>", 100, "a b c d"},
           {"<p><b>a </b>b</p>", 100, "a b"},
           {"<p> \n </p>", 100, ""},
           // Longer than its bound: cut on a character, without a blank before the mark.
           {"<p>abc</p>", 3, "abc"},
           {"<p>abc def ghi</p>", 7, "abc def…"},
           {"<p>abc def ghi</p>", 4, "abc…"},
           {"<p>日本語</p>", 4, "日…"},
       }) {
    HtmlTree tree(c.html);
    const PageIndex page(tree.document());
    const auto paragraphs = CssSelector::compile("p").select(page);
    ASSERT_FALSE(paragraphs.empty()) << c.html;
    EXPECT_EQ(page.text(paragraphs[0], c.max), c.want) << c.html;
  }
  // Plain strings fold and cut by the same rules, without a tree.
  EXPECT_EQ(one_line(" a\n\n b\u00a0 c ", 100), "a b c");
  EXPECT_EQ(one_line("x\ny", 1), "x…");
}

TEST(PageIndex, ElementsKnowTheirParentsAndAttributes) {
  HtmlTree tree(R"(<div id="d"><p id="p" class="c">x</p></div><span id="s"></span>)");
  const PageIndex page(tree.document());
  const auto d = CssSelector::compile("div").select(page);
  const auto p = CssSelector::compile("p").select(page);
  const auto s = CssSelector::compile("span").select(page);
  ASSERT_EQ(d.size(), 1u);
  ASSERT_EQ(p.size(), 1u);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(page.parent(p[0]), d[0]);
  EXPECT_EQ(page.first_within(p, d[0]), p[0]);
  // The span is a sibling of the div, so it holds no paragraph.
  EXPECT_EQ(page.first_within(p, s[0]), PageIndex::kNone);
  // The parser supplies body and html around the fragment, so the third step up from the div
  // leaves the elements.
  EXPECT_EQ(page.parent(page.parent(page.parent(d[0]))), PageIndex::kNone);  // body, html, the document
  EXPECT_STREQ(attribute_of(page.element(p[0]), "id"), "p");
  // An absent attribute is a null pointer, not an empty string.
  EXPECT_EQ(attribute_of(page.element(p[0]), "href"), nullptr);
}

}  // namespace
}  // namespace uruz::search
