/*
 * Checks the plain text html_to_text lays out at a given width, and flatten_deep_html, which takes
 * out tags nested beyond a limit. The layout tests run from a whole pandoc page through small
 * exact cases to broken input and very deep nests. The page and the nests share expect_wrapped,
 * which measures lines with columns, so width means characters there and not bytes.
 */
#include "default_parser/html_text.hpp"

#include <gtest/gtest.h>

#include "default_parser/doc_fixtures.hpp"
#include "document_parser/document_parser.hpp"
#include "text/html_nesting.hpp"
#include "utf8_text.hpp"

namespace uruz {
namespace {

// Counts the bytes that start a UTF-8 character: continuation bytes have the form 10xxxxxx, so
// masking with 0xC0 leaves 0x80 and they are skipped. The two bytes of "é" count once.
size_t columns(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Every line fits the width or holds one word only.
void expect_wrapped(const std::string& text, size_t width) {
  size_t start = 0;
  // With <= an empty text, or one ending in a line feed, still yields a last empty line; start
  // then becomes size + 1 and the loop stops.
  while (start <= text.size()) {
    size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line(text.data() + start, end - start);
    // The indent is cut off first, so that an overlong word inside a list or quote still passes as
    // one word. On a blank line npos is clamped to the line's length and the word is empty.
    auto word = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    if (columns(line) > width) EXPECT_EQ(word.find(' '), std::string_view::npos) << "too wide: " << line;
    start = end + 1;
  }
}

TEST(HtmlTextTest, PandocPageReadsAsPlainText) {
  std::string html = DocumentFile::open(testing::markup_docs_dir() / "page.html").read_all();
  // The texts wanted below have lines of at most 40 columns, the quoted sentence being 37 with its
  // indent, so they must read the same at both widths.
  for (size_t width : {80, 40}) {
    std::string text = html_to_text(html, width);
    expect_wrapped(text, width);
    for (const char* want : {
             "- Grain sheds\n  - North shed\n  - South shed\n- Timber yard\n\n1. Unload\n2. Weigh\n\n",
             "Dock | Tonnes\nNorth | 1200\nSouth | 800\n\ncrane --lift 40\n\n  Keep the east gate closed at night.",
             "caf\u00e9",
         })
      EXPECT_NE(text.find(want), std::string::npos) << want << "\n---\n" << text;
    // The page's style sheet, and no Markdown marks.
    for (const char* unwanted : {"white-space", "{", "#", "**", "`", "---"})
      EXPECT_EQ(text.find(unwanted), std::string::npos) << unwanted << "\n---\n" << text;
    // The text starts straight at the page's first heading, with no blank line or indent before
    // it.
    EXPECT_EQ(text.front(), 'H');
    EXPECT_NE(text.back(), '\n');
  }
  // At 40 columns the first paragraph wraps between words.
  EXPECT_NE(html_to_text(html, 40).find("The crews moved grain, timber and\nmachine"), std::string::npos);
}

TEST(HtmlTextTest, LayoutOfSmallPages) {
  struct Case {
    std::string html;
    size_t width;
    std::string want;
  };
  // An indent counts towards the width: "  aaa bbb" fills exactly nine columns, so "ccc" moves
  // down. A word too long for the line stays whole in a paragraph, whereas a preformatted line is
  // cut at the width.
  std::vector<Case> cases = {
      {"<p>one</p><p>two</p>", 80, "one\n\ntwo"},
      {"a<br><br>b<br>c", 80, "a\n\nb\nc"},
      {"<div>foo<b>bar</b> baz</div><div>next</div>", 80, "foobar baz\nnext"},
      {"<script>alert(1)</script><style>p{}</style><template>t</template><p>x</p>", 80, "x"},
      {"<ol start=\"3\"><li>c</li><li>d</li></ol><ul><li></li><li>e</li></ul>", 80, "3. c\n4. d\n\n- e"},
      {"<ul><li><p>one</p><p>two</p></li></ul>", 80, "- one\n\n  two"},
      {"<table><tr><th>a</th><td><p>b</p><p>c</p></td></tr><tr><td>d</td></tr></table>", 80, "a | b c\nd"},
      {"<pre>  x = 1\n\n  y</pre>", 80, "  x = 1\n\n  y"},
      {"<pre>0123456789ab</pre>", 10, "0123456789\nab"},
      {"<p>aaa bbb ccc ddd</p>", 7, "aaa bbb\nccc ddd"},
      {"<p>a xxxxxxxxxxxxxxxxxxxx b</p>", 10, "a\nxxxxxxxxxxxxxxxxxxxx\nb"},
      {"<blockquote>aaa bbb ccc</blockquote>", 9, "  aaa bbb\n  ccc"},
      {"<p>&lt;tag&gt; &amp; caf&eacute;&nbsp;noir</p>", 80, "<tag> & caf\u00e9\u00a0noir"},
      {"<p>see<img src=x.png alt=\"a chart\">here<img src=y.png></p>", 80, "see a chart here"},
      {"<p>\u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9</p>", 7,
       "\u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9"},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html, c.width), c.want) << c.html;
}

TEST(HtmlTextTest, BrokenMarkupAndBinaryBytesStillGiveText) {
  struct Case {
    std::string html, want;
  };
  // The binary case passes its length, 14, because it begins with a zero byte. Its control
  // character 0x01 comes out as U+FFFD.
  std::vector<Case> cases = {
      {"<p>one <b>two</p><div", "one two"},
      {"<table><tr><td>a<td>b", "a | b"},
      {std::string("\0\xff\xfe<p>x\x01y</p>\x80", 14), "x\ufffdy"},
      {"<!-- never closed <p>hidden", ""},
      {"<p>text</p></div></span></body></html></html>", "text"},
      {"<a href='x>y'>link</a>", "link"},
      {"<p class=\"open>lost", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string text = html_to_text(c.html, 80);
    EXPECT_TRUE(utf8::is_valid(text)) << c.html;
    // An empty want does not ask for empty output, only for valid UTF-8 without the commented-out
    // word; the others look for their text anywhere in the result.
    if (c.want.empty()) {
      EXPECT_EQ(text.find("hidden"), std::string::npos) << c.html;
    } else {
      EXPECT_NE(text.find(c.want), std::string::npos) << c.html << " gave " << text;
    }
  }
}

TEST(HtmlTextTest, DeepNestsKeepTheirTextAndEndInTime) {
  constexpr int kDepth = 100000;
  for (std::string_view open : {"<div>", "<ul><li>", "<blockquote>", "<b>", "<span>", "<td>"}) {
    std::string html;
    // Each round appends the open tag and then one word, so there is a word at every depth and no
    // end tag at all.
    for (int i = 0; i < kDepth; ++i) (html += open) += "w ";
    std::string text = html_to_text(html, 80);
    size_t words = 0;
    // None of the tag names holds a "w", so the count comes from the words alone and shows both
    // lost and doubled text.
    for (size_t at = text.find('w'); at != std::string::npos; at = text.find('w', at + 1)) ++words;
    EXPECT_EQ(words, size_t{kDepth}) << open;
    expect_wrapped(text, 80);
  }
}

TEST(HtmlNestingTest, TagsBeyondTheDepthGoTheRestStays) {
  struct Case {
    std::string html;
    // No value means no tag lay too deep and there is nothing to rewrite.
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"<div><div><div>x</div>y</div>z</div>", "<div><div>xy</div>z</div>"},
      {"<div><DIV><Div>x</dIV></DIV></div>", "<div><DIV>x</DIV></div>"},
      {"<div><div>x</div></div><div><div>y</div></div>", std::nullopt},
      // Paragraphs and items close the ones before them, voids hold nothing, but a
      // slash closes nothing in HTML: the second x is the third level.
      {"<p><p><p><li><li><br><br><img><hr/><x/><x/><x/>", "<p><p><p><li><li><br><br><img><hr/><x/>"},
      {"<div><script><div><div></script><style><b><b></style>", std::nullopt},
      {"<div><!--<div><div>--><?pi <b><b> ?>", std::nullopt},
      {"<div title='a>b'><div><div>x</div></div></div>", "<div title='a>b'><div>x</div></div>"},
      {"<div><span><i>x</i></span></div>", "<div><span>x</span></div>"},
      {"<div><div a=\"1\"><div>cut", "<div><div a=\"1\">cut"},
      {"<div><div>x</div><div", std::nullopt},
      {"1 < 2 <3 </ 4", std::nullopt},
  };
  // With a limit of 2, the first case loses its third <div> and the end tag belonging to it, while
  // "x" stays and joins "y". End tags the input lacks are not added, as "cut" shows.
  for (const auto& c : cases) EXPECT_EQ(flatten_deep_html(c.html, 2), c.want) << c.html;
}

}  // namespace
}  // namespace uruz
