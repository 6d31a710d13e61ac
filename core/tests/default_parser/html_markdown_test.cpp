/*
 * Pins the Markdown that html_to_markdown gives for a string of HTML: exact output for small pages
 * and for unclosed or stray tags, then limits on size for markup that repeats itself. The
 * table-driven tests and the deep nest go through md, which flattens the optional result to a
 * string. The bounds test dereferences the optional itself and, for the table, passes a byte bound
 * as second argument.
 */
#include "default_parser/html_markdown.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace uruz {
namespace {

// A call without a result becomes "<failed>", a text no case wants, so it shows up as an ordinary
// mismatch with the case's name or markup beside it.
std::string md(std::string_view html) { return html_to_markdown(html).value_or("<failed>"); }

TEST(HtmlMarkdownTest, GoldensOfSmallPages) {
  struct Case {
    std::string name, html, want;
  };
  // Indent follows depth at two spaces a level: in the nested lists the ordered list sits at the
  // third level, so its item starts after four spaces, and start="3" makes it "3. deep".
  for (const auto& [name, html, want] : std::vector<Case>{
           {"headings and paragraphs", "<h1>Top</h1><p>One\n  two</p><h3>Third <em>level</em></h3><p>Last</p>",
            "# Top\n\nOne two\n\n### Third *level*\n\nLast"},
           {"emphasis", "<p><b>bold</b>, <i> italic </i>, <strong></strong>end a<em> b</em></p>",
            "**bold**, *italic* , end a *b*"},
           {"links and images",
            "<p>See <a href=\"https://x.org/a\">the <b>docs</b></a> and <a href=\"/b c\">here</a>, "
            "<a href=\"https://x.org\"></a> <img src=\"i.png\" alt=\"a cat\"> <img alt=\"no src\"></p>",
            "See [the **docs**](https://x.org/a) and [here](</b c>), <https://x.org> ![a cat](i.png)"},
           {"nested lists",
            "<ul><li>one<ul><li>inner</li><li>two<ol start=\"3\"><li>deep</li></ol></li></ul></li>"
            "<li><p>para</p><p>more</p></li><li></li></ul><p>after</p>",
            "- one\n  - inner\n  - two\n    3. deep\n- para\n\n  more\n-\n\nafter"},
           {"code",
            "<p>Use <code>a*b</code> or <code>x `y` z</code>.</p><pre><code class=\"language-py\">"
            "def f():\n    return 1\n</code></pre>",
            "Use `a*b` or ``x `y` z``.\n\n```py\ndef f():\n    return 1\n```"},
           {"block quotes", "<blockquote><p>quoted</p><blockquote>twice</blockquote></blockquote><p>out</p>",
            "> quoted\n>\n> > twice\n\nout"},
           {"tables",
            "<table><tr><th>Name</th><th>Value</th></tr><tr><td>a|b</td><td><p>1</p><p>2</p></td></tr>"
            "<tr><td>only</td></tr></table>",
            "| Name | Value |\n| --- | --- |\n| a\\|b | 1 2 |\n| only |  |"},
           {"table without a head", "<table><tr><td>x</td><td>y</td></tr></table>",
            "|  |  |\n| --- | --- |\n| x | y |"},
           {"entities and escapes",
            "<p>&lt;b&gt; &amp; &copy; 5 * 3_1 [x]</p><p># not a heading</p><p>1. not a list</p>",
            "\\<b> & \u00a9 5 \\* 3\\_1 \\[x\\]\n\n\\# not a heading\n\n1\\. not a list"},
           {"script and style dropped",
            "<html><head><style>p{}</style><title>T</title></head><body><script>var x=1;</script><p>kept</p>"
            "<noscript>no</noscript></body></html>",
            "kept"},
           {"line breaks and rules", "<p>a<br>b</p><hr><p>c</p>", "a  \nb\n\n---\n\nc"},
       }) {
    EXPECT_EQ(md(html), want) << name;
  }
}

TEST(HtmlMarkdownTest, BrokenMarkupStillGivesText) {
  struct Case {
    std::string html, want;
  };
  // The explicit length 8 keeps the zero byte, at which a plain literal would end. That byte
  // vanishes from the result, while 0xff, which is not UTF-8, becomes U+FFFD.
  for (const auto& [html, want] : std::vector<Case>{
           // The formatting open at the end of a paragraph goes on in the next.
           {"<p>open <b>bold <i>both</p><p>next", "open **bold *both***\n\n***next***"},
           {"<ul><li>a<li>b</ul></ul></li>", "- a\n- b"},
           {"<table><td>cell<tr><td>row", "|  |\n| --- |\n| cell |\n| row |"},
           {"</p>text<", "text\\<"},
           {std::string("bin\0ary\xff", 8), "binary\uFFFD"},
           {"", ""},
       }) {
    EXPECT_EQ(md(html), want) << html;
  }
  // A nest far deeper than any page keeps its text and ends.
  std::string deep;
  // Nothing is closed, so 200,000 elements are open when the text comes.
  for (int i = 0; i < 100000; ++i) deep += "<div><blockquote>";
  deep += "bottom";
  std::string out = md(deep);
  EXPECT_NE(out.find("bottom"), std::string::npos);
}

TEST(HtmlMarkdownTest, TheTextIsBoundedWhateverTheMarkupRepeats) {
  // Lists nested 200 deep: the prefix stops growing at sixteen levels, so no
  // line carries the whole nest.
  std::string lists;
  // The items stay open, so each further list lies inside the item before it.
  for (int i = 0; i < 200; ++i) lists += "<ul><li>level " + std::to_string(i);
  const std::string nested = *html_to_markdown(lists);
  size_t widest = 0;
  // On the last line find gives npos, which the minimum turns into the end of the text; start then
  // passes the size and the loop ends.
  for (size_t start = 0; start < nested.size();) {
    size_t end = std::min(nested.find('\n', start), nested.size());
    widest = std::max(widest, end - start);
    start = end + 1;
  }
  // Two bytes per prefix level, two for the item's own "- " and nine for the longest text: 32 + 2
  // + 9 = 43 at sixteen levels.
  EXPECT_LE(widest, kMarkdownPrefixLevels * 2 + 2 + std::string("level 199").size());
  EXPECT_NE(nested.find("- level 199"), std::string::npos);

  // A table of one wide row and many short ones pads every row to its width;
  // the text stops at the bound, at a whole line, and says so.
  std::string table = "<table><tr>";
  for (int i = 0; i < 2000; ++i) table += "<td>c</td>";
  // Padding takes three bytes per empty cell, so a short row grows to about 6 KB and the whole
  // table to some 120 MB, far over the 1 MiB bound.
  for (int i = 0; i < 20000; ++i) table += "<tr><td>row</td>";
  constexpr size_t kBound = 1 << 20;
  const std::string cut = *html_to_markdown(table, kBound);
  // The mark comes on top of the bound, hence the sum.
  EXPECT_LE(cut.size(), kBound + std::string("\n\n… [truncated]").size());
  EXPECT_TRUE(cut.ends_with("|\n\n… [truncated]")) << cut.substr(cut.size() - 100);
  // Text under the bound must come back without the mark.
  EXPECT_EQ(*html_to_markdown("<p>short</p>", kBound), "short");
}

}  // namespace
}  // namespace uruz
