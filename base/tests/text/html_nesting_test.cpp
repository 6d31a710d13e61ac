#include "text/html_nesting.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <gumbo.h>

#include "text/html_tree.hpp"

namespace uruz {
namespace {

// The depth of the deepest element of the tree gumbo builds of `html`, counted
// without recursion (html is 1, body 2).
size_t tree_depth(std::string_view html) {
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  size_t deepest = 0;
  std::vector<std::pair<const GumboNode*, size_t>> stack{{out->document, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    const GumboVector* children = nullptr;
    if (node->type == GUMBO_NODE_DOCUMENT) children = &node->v.document.children;
    if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
      ++depth;
      deepest = std::max(deepest, depth);
      children = &node->v.element.children;
    }
    if (children)
      for (unsigned i = 0; i < children->length; ++i)
        stack.emplace_back(static_cast<const GumboNode*>(children->data[i]), depth);
  }
  // Gumbo's tear-down recurses once per level; the pages parsed here are shallow.
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return deepest;
}

// What the builder makes of `html` once the scan has bounded it.
size_t bounded_depth(const std::string& html, size_t max_depth) {
  const auto flat = flatten_deep_html(html, max_depth);
  return tree_depth(flat ? *flat : html);
}

// `unit` repeated, each "#" in it replaced by the unit's number.
std::string numbered(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i)
    for (char c : unit) out += c == '#' ? std::to_string(i) : std::string(1, c);
  return out;
}

TEST(HtmlNestingTest, NestsTheBuilderMakesOfTagsThatLookClosedAreCounted) {
  // Each unit nests once more in the builder's tree: an item in a definition,
  // a slash that means nothing in HTML, content the page holds although the scan
  // took it for raw text, formatting elements reopened in every paragraph (they
  // differ, so none is dropped), an end tag of an unknown name that closes
  // another unknown element, not the one it would seem to.
  for (std::string_view unit : {"<li><dd>x", "<dd><li>x", "<div/>x", "<x/>", "<noscript><div>", "<p><b id=#></p>x",
                                "<x><y></x>", "<select><noembed></select><div></noembed>"}) {
    EXPECT_LE(bounded_depth(numbered(unit, 2000), 32), 32u + 13) << unit;
  }
}

// Random tag soup from the tags whose rules close, imply, reopen or skip
// elements: tables and templates, foreign content and its integration points,
// selects, framesets, raw text and script escapes, comments of every ending.
std::vector<std::string> tag_soup(uint32_t seed, size_t tokens) {
  static const std::vector<std::string> kTags = {"p",
                                                 "li",
                                                 "dd",
                                                 "dt",
                                                 "div",
                                                 "span",
                                                 "b",
                                                 "i",
                                                 "a",
                                                 "nobr",
                                                 "table",
                                                 "tr",
                                                 "td",
                                                 "th",
                                                 "tbody",
                                                 "caption",
                                                 "col",
                                                 "colgroup",
                                                 "select",
                                                 "option",
                                                 "optgroup",
                                                 "form",
                                                 "button",
                                                 "h1",
                                                 "h2",
                                                 "ul",
                                                 "ol",
                                                 "dl",
                                                 "svg",
                                                 "math",
                                                 "g",
                                                 "path",
                                                 "foreignObject",
                                                 "desc",
                                                 "title",
                                                 "mi",
                                                 "annotation-xml",
                                                 "template",
                                                 "ruby",
                                                 "rb",
                                                 "rt",
                                                 "rp",
                                                 "rtc",
                                                 "applet",
                                                 "object",
                                                 "marquee",
                                                 "pre",
                                                 "listing",
                                                 "font",
                                                 "br",
                                                 "hr",
                                                 "img",
                                                 "input",
                                                 "frameset",
                                                 "frame",
                                                 "body",
                                                 "head",
                                                 "search",
                                                 "dialog",
                                                 "main",
                                                 "hgroup",
                                                 "menuitem",
                                                 "keygen",
                                                 "image",
                                                 "isindex",
                                                 "command",
                                                 "x",
                                                 "noscript",
                                                 "address",
                                                 "center",
                                                 "y",
                                                 "circle",
                                                 "mglyph",
                                                 "mtext",
                                                 "thead",
                                                 "tfoot",
                                                 "html",
                                                 "plaintext"};
  static const std::vector<std::string> kRaw = {"script", "style", "textarea", "xmp", "iframe", "noembed", "noframes"};
  static const std::vector<std::string> kOdd = {"<!--c-->",      "<!-->", "<!--->", "</ x>",     "</>",
                                                "<![CDATA[ ]]>", "<!x>",  "<?p>",   "<!--x--!>", "</br>"};
  static const std::vector<std::string> kBodies = {"<div>", "</div>", "<!--<script>", "-->", "</scriptx>", ""};
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::vector<std::string> soup;
  for (size_t t = 0; t < tokens; ++t) {
    std::string token;
    const size_t kind = pick(100);
    const std::string& tag = kTags[pick(kTags.size())];
    if (kind < 55) {
      token = '<' + tag;
      switch (pick(6)) {
        case 0: token += " id=" + std::to_string(pick(1000)); break;
        case 1: token += " color=1"; break;
        case 2: token += " d=x/"; break;
        default: break;
      }
      token += pick(5) == 0 ? "/>" : ">";
    } else if (kind < 75) {
      token = "</" + tag + ">";
    } else if (kind < 88) {
      token = pick(2) ? "x" : " ";
    } else if (kind < 92) {
      token = kOdd[pick(kOdd.size())];
    } else {
      const std::string& raw = kRaw[pick(kRaw.size())];
      token = '<' + raw + '>' + kBodies[pick(kBodies.size())] + kBodies[pick(kBodies.size())] + "</" + raw + '>';
    }
    soup.push_back(std::move(token));
  }
  return soup;
}

TEST(HtmlNestingTest, TheBuilderNeverNestsDeeperThanTheScanCounts) {
  // The scan keeps at most kDepth open and may see text reopen up to kDepth / 8
  // (at least 8) formatting elements past it; the tree adds html and body, and an
  // isindex its form, label and input.
  constexpr size_t kDepth = 16;
  constexpr size_t kBound = kDepth + 8 + 2 + 3;
  for (uint32_t seed = 1; seed <= 1500; ++seed) {
    std::string html;
    for (const auto& token : tag_soup(seed, 3000)) html += token;
    const size_t depth = bounded_depth(html, kDepth);
    if (depth > kBound) ADD_FAILURE() << "seed " << seed << ": depth " << depth;
  }
}

TEST(HtmlNestingTest, PagesThatMadeGumboAbortAreParsed) {
  // Each made gumbo 0.10 fail an assertion and abort the process, unbounded: a
  // select in foreign content before a table tag, and character data at an
  // HTML integration point in a table before text.
  for (std::string_view page :
       {"<table><svg><select><foreignObject><select><tr>", "<table><math><select><mi><select><th>",
        "<table><svg><desc><![CDATA[x]]>y", "<table><svg><title><title></title><![CDATA[ ]]> "}) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      HtmlTree tree(page);
      ::_exit(tree.document() != nullptr ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << page;
  }
  // The character data keeps its text, now plain.
  EXPECT_EQ(flatten_deep_html("<svg><desc><![CDATA[a<b&c]]>", 512), "<svg><desc>a&lt;b&amp;c");
}

TEST(HtmlNestingTest, NodesAndTextAreCountedBeforeTheTreeIsBuilt) {
  // html, head, body, then each element, text and comment; the text, raw text and
  // comments the nodes hold.
  const HtmlNesting counted = bound_html_nesting("<p>ab</p><!--c--><br><script>x < y</script>", 512);
  EXPECT_EQ(counted.nodes, 3u + 6);
  EXPECT_EQ(counted.text_bytes, 2u + 8 + 5);
  HtmlTree wordy("<p>" + std::string(10000, 'w'), SIZE_MAX, 5000);
  EXPECT_TRUE(wordy.too_large());
  EXPECT_EQ(bound_html_nesting(numbered("<br>", 10000), 512).nodes, 3u + 10000);
  HtmlTree refused(numbered("<br>", 10000), 5000);
  EXPECT_TRUE(refused.too_large());
  EXPECT_EQ(refused.document(), nullptr);
  HtmlTree parsed(numbered("<br>", 10000), 20000);
  EXPECT_FALSE(parsed.too_large());
  EXPECT_NE(parsed.document(), nullptr);
}

// " a0=v a1=v ..." for `from` <= i < `to`.
std::string attributes(size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) out += " a" + std::to_string(i) + "=v";
  return out;
}

TEST(HtmlNestingTest, ATagKeepsItsFirstAttributesOfDifferentNames) {
  struct Case {
    std::string html;
    std::optional<std::string> want;  // none: the page is kept as it is
  };
  const std::string kept = attributes(0, kMaxTagAttributes);
  const std::string many = attributes(0, kMaxTagAttributes + 44);
  std::string repeated;
  for (int i = 0; i < 300; ++i) repeated += " d='1'";
  for (const auto& [html, want] : std::vector<Case>{
           {"<p" + kept + ">x", std::nullopt},
           {"<p" + many + ">x", "<p" + kept + ">x"},
           // A name given again is dropped by the builder too, so it takes no place.
           {"<a" + repeated + " href=/x>x", "<a d='1' href=/x>x"},
           {"<br" + many + " />x", "<br" + kept + " />x"},
           {"<p>x</p" + many + ">", "<p>x</p" + kept + ">"},
           {"<title" + many + ">t</title" + many + ">", "<title" + kept + ">t</title" + kept + ">"},
           // Cut off by the end, the builder drops the tag whole.
           {"<p>x<p" + many, "<p>x"},
           {"<p>x<p" + kept, std::nullopt},
       }) {
    EXPECT_EQ(flatten_deep_html(html, 512), want) << html.substr(0, 40);
  }
  // The tree of a tag of ten thousand attributes holds the first ones.
  HtmlTree tree("<p" + attributes(0, 10000) + ">x");
  ASSERT_NE(tree.document(), nullptr);
  const GumboNode* html = static_cast<const GumboNode*>(tree.document()->v.document.children.data[0]);
  const GumboNode* body = static_cast<const GumboNode*>(html->v.element.children.data[1]);
  const GumboNode* p = static_cast<const GumboNode*>(body->v.element.children.data[0]);
  ASSERT_EQ(p->v.element.tag, GUMBO_TAG_P);
  EXPECT_EQ(p->v.element.attributes.length, kMaxTagAttributes);
  EXPECT_NE(gumbo_get_attribute(&p->v.element.attributes, "a255"), nullptr);
  EXPECT_EQ(gumbo_get_attribute(&p->v.element.attributes, "a256"), nullptr);
}

}  // namespace
}  // namespace uruz
