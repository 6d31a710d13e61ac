/*
 * Checks the selectors used on result pages: which elements they pick and in what order, how the
 * first match below an element is found, and how a malformed selector is reported. HtmlTree parses
 * a page, PageIndex numbers its elements, and a compiled selector's select returns such numbers.
 * The tests turn the numbers back into id attributes through ids, so a test page gives an id to
 * the elements it wants to see matched.
 */
#include "search/html_engine/css_selector.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "search/html_engine/html_engine.hpp"
#include "search/html_engine/page_index.hpp"
#include "search/search_error.hpp"
#include "text/html_tree.hpp"

namespace uruz::search {
namespace {

// The ids of elements of `page`, in the order given.
std::string ids(const PageIndex& page, const std::vector<uint32_t>& found) {
  std::string out;
  for (uint32_t i : found) {
    if (!out.empty()) out += ' ';
    // No match prints as "none" and an element without an id as "?", so an unexpected element
    // shows up in the compared string instead of vanishing from it.
    const char* id = i == PageIndex::kNone ? "none" : attribute_of(page.element(i), "id");
    out += id == nullptr ? "?" : id;
  }
  return out;
}

// The page holds near misses on purpose: an item div that is only script text, a div whose tag,
// attribute names and class are in other case, a class "item-ish" that merely begins with "item",
// and an address "httpx:odd" that begins with "http" but not "https".
constexpr const char* kPage = R"(<!DOCTYPE html><html><head><title>t</title>
<script>document.write('<div class="item" id="fake">')</script></head><body>
<div id="a" class="item first" data-type="web" data-x="">
  <h3 id="a-h"><a id="a-link" href="https://a.example/1" class="title">Alpha</a></h3>
  <p id="a-p" class="snippet">one</p>
</div>
<DIV ID="b" CLASS="Item" data-type="Web">
  <section id="b-s"><div id="b-in" class="item"><a id="b-link" href="http://b.example/">Beta</a></div></section>
</DIV>
<ul id="list"><li id="l1" class="res-list"><span id="l1-s" class="item-ish">x</span></li>
  <li id="l2" class="res-list extra"><a id="l2-link" href="/relative">rel</a></li></ul>
<custom-tag id="c" lang="en-GB"><a id="c-link" href="httpx:odd">c</a></custom-tag>
</body></html>)";

TEST(CssSelector, MatchesEachFormInDocumentOrder) {
  HtmlTree tree(kPage);
  const PageIndex page(tree.document());
  struct Case {
    std::string selector;
    std::string want;
  };
  // Tag and attribute names match in any case, but class names and attribute values must match
  // exactly: .item finds a and b-in, .Item only b. A class is compared as a whole word, so
  // span.item does not find "item-ish". The ^= test compares plain text, so "http" also takes
  // httpx:odd, while an empty prefix matches nothing.
  for (const auto& c : std::vector<Case>{
           {"div", "a b b-in"},
           {"DIV", "a b b-in"},
           {"custom-tag", "c"},
           {"*", ""},  // checked apart below: every element
           {".item", "a b-in"},
           {".Item", "b"},
           {".first.item", "a"},
           {"div.item", "a b-in"},
           {"li.res-list", "l1 l2"},
           {".res-list.extra", "l2"},
           {"[data-type]", "a b"},
           {"[DATA-TYPE]", "a b"},
           {"[data-x]", "a"},
           {R"([data-type="web"])", "a"},
           {"[data-type='Web']", "b"},
           {"[data-type=web]", "a"},
           {R"(div.item[data-type="web"])", "a"},
           {R"(a[href^="http"])", "a-link b-link c-link"},
           {R"(a[href^="https"])", "a-link"},
           {R"([data-x^=""])", ""},
           {R"([lang^="en"])", "c"},
           {"h3 a", "a-link"},
           {"div a", "a-link b-link"},
           {"body section a", "b-link"},
           {".item a", "a-link b-link"},
           {"div div a", "b-link"},
           {"ul li a", "l2-link"},
           {"section div.item a", "b-link"},
           {"h3 a, .snippet", "a-link a-p"},
           {".snippet, h3 a", "a-link a-p"},
           {"li.res-list, div.item", "a b-in l1 l2"},
           {"  h3   a ,\t.snippet ", "a-link a-p"},
           {"p a", ""},
           {"span.item", ""},
       }) {
    if (c.selector == "*") continue;
    CssSelector selector = CssSelector::compile(c.selector);
    // The parts of a selector list do not group the result: "h3 a, .snippet" and ".snippet, h3 a"
    // both give "a-link a-p", in page order.
    EXPECT_EQ(ids(page, selector.select(page)), c.want) << c.selector;
  }
  // "*" is every element, the root elements included; the script's text holds none.
  const auto all = CssSelector::compile("*").select(page);
  EXPECT_EQ(all.size(), page.size());
  EXPECT_EQ(page.element(all.front())->v.element.tag, GUMBO_TAG_HTML);
  EXPECT_EQ(ids(page, CssSelector::compile("[id=fake]").select(page)), "");
}

TEST(CssSelector, FirstMatchIsTheFirstDescendantInDocumentOrder) {
  // The first match below an item: nested deeper but earlier in the page wins
  // over a shallower later one, and the item itself never counts.
  HtmlTree tree(R"(<div id="outer" class="box">
      <div id="deep"><div><span id="s1" class="hit">1</span></div></div>
      <span id="s2" class="hit">2</span>
      <div id="inner" class="box"><span id="s3" class="hit">3</span></div>
    </div>)");
  const PageIndex page(tree.document());
  const auto boxes = CssSelector::compile(".box").select(page);
  ASSERT_EQ(ids(page, boxes), "outer inner");
  // One selection over the whole page, here s1, s2 and s3, serves for several containers;
  // first_within narrows it to the part below the given element.
  const auto hits = CssSelector::compile(".hit").select(page);
  EXPECT_EQ(ids(page, {page.first_within(hits, boxes[0])}), "s1");
  EXPECT_EQ(ids(page, {page.first_within(hits, boxes[1])}), "s3");
  // outer is in the list as well, but it lies above inner, not below it, so nothing is left to
  // find.
  EXPECT_EQ(page.first_within(boxes, boxes[1]), PageIndex::kNone);
  EXPECT_EQ(ids(page, {page.first_within(boxes, boxes[0])}), "inner");
  // A descendant step may be met by an ancestor outside the item.
  EXPECT_EQ(ids(page, {page.first_within(CssSelector::compile(".box .hit").select(page), boxes[1])}), "s3");
  EXPECT_EQ(page.text(boxes[1], 100), "3");
}

TEST(CssSelector, CompileErrorsNameTheReason) {
  struct Case {
    std::string selector;
    std::string reason;
  };
  // Offsets count from 0. A missing selector is reported where it should have begun, which for
  // "a," is offset 2, the end of the text. An unterminated string is reported at its opening
  // quote, offset 6 in [href="http, and not where the text runs out. Ids have no # form; [id=...]
  // selects them.
  for (const auto& c : std::vector<Case>{
           {"", "empty selector"},
           {"   ", "empty selector"},
           {"a,", "empty selector in list at offset 2"},
           {",a", "empty selector in list at offset 0"},
           {"a,,b", "empty selector in list at offset 2"},
           {"div > a", "unexpected character '>' at offset 4"},
           {"a:hover", "unexpected character ':' at offset 1"},
           {"#id", "unexpected character '#' at offset 0"},
           {"div.", "expected a class name at offset 4"},
           {".1a", "expected a class name at offset 1"},
           {"[]", "expected an attribute name at offset 1"},
           {"[href", "expected ']' at the end"},
           {"[href=]", "unexpected character ']' at offset 6"},
           {R"([href="http)", "unterminated string at offset 6"},
           {"[href~=x]", "unexpected character '~' at offset 5"},
           {"[href=x y]", "unexpected character 'y' at offset 8"},
       }) {
    try {
      CssSelector::compile(c.selector);
      // Marks a selector that compiled against expectation and lets the remaining cases run.
      ADD_FAILURE() << "compiled: " << c.selector;
    } catch (const SelectorError& e) {
      EXPECT_EQ(std::string(e.what()), c.reason) << c.selector;
    }
    // As a parser reports it.
    try {
      compile_selector(c.selector);
      ADD_FAILURE() << "compiled: " << c.selector;
    } catch (const SearchError& e) {
      EXPECT_EQ(e.kind(), SearchError::Kind::Parse);
      // The reason is the one compile gave; compile_selector adds the selector in quotes, and
      // SearchError::parse puts its own prefix in front.
      EXPECT_EQ(e.message(), "Failed to parse response: Invalid CSS selector '" + c.selector + "': " + c.reason);
    }
  }
}

}  // namespace
}  // namespace uruz::search
