/*
 * Pins the reading of HTML and XML at three levels. parse_markup_string turns well-formed markup
 * into blocks, or gives no value; parse_markup_document adds a title, falls back to rendered or
 * extracted text, and throws when there is none; DefaultParser reaches the same results from files
 * on disk. The html flag matters throughout: it decides whether <meta> elements count and whether
 * markup the XML parser refuses is rendered instead.
 */
#include "default_parser/markup_reader.hpp"

#include <gtest/gtest.h>

#include "default_parser/default_parser.hpp"
#include "default_parser/doc_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace uruz {

// GoogleTest finds this by argument-dependent lookup in the namespace of DocumentBlock, so it must
// stay outside the unnamed namespace below. A block without a label prints "-".
void PrintTo(const DocumentBlock& b, std::ostream* os) {
  *os << "{kind " << static_cast<int>(b.kind) << ", \"" << b.text << "\", label " << b.label.value_or("-") << "}";
}

namespace {

using Kind = DocumentBlockKind;

// Builds an expected block. The location is left unset, so the comparisons below expect markup
// blocks to carry none.
DocumentBlock block(Kind kind, std::string text, std::optional<std::string> label = std::nullopt) {
  return DocumentBlock{.kind = kind, .text = std::move(text), .label = std::move(label), .location = std::nullopt};
}

TEST(ParseMarkupStringTest, BlocksOfTheElementsThatStandForOne) {
  // The label comes from name, property or http-equiv, whichever the element has, and "bare" has
  // none. The self-closed <meta> has no text and gives no block, and neither does <title>. Two
  // cases share this string: as HTML it gives four blocks, as XML no value.
  const std::string metas =
      "<html><head><meta name='author' content='x'>Ann</meta><meta property='og:title'>Tide</meta>"
      "<meta http-equiv='refresh'>5</meta><meta>bare</meta><meta name='empty' content='x'/>"
      "<title>Page</title></head></html>";
  struct Case {
    std::string markup;
    bool html;
    // No value stands both for markup that does not parse and for markup that parses without
    // giving a block. The last three cases show the two: <P> is not <p>, since names are compared
    // with their case, while an unclosed tag or a document type declaration stops the parser.
    std::optional<std::vector<DocumentBlock>> want;
  };
  // The outer braces fill the optional, the inner ones the vector. Only a neighbour equal in kind
  // and text is dropped: of "same", "same", heading "same", "other", "same", just the second goes.
  std::vector<Case> cases = {
      // A block holds its whole text, and the blocks in it follow with theirs; one
      // equal to the block before it is dropped.
      {"<ul><li><p>One item</p></li></ul>", true, {{block(Kind::Paragraph, "One item")}}},
      {"<blockquote><p>q</p></blockquote>", true, {{block(Kind::Paragraph, "q")}}},
      {"<pre><code>x = 1</code></pre>", true, {{block(Kind::Code, "x = 1")}}},
      {"<table><tr><td><p>a</p></td><td>b <!--c--></td></tr><tr><th><p>d</p></th></tr></table>",
       true,
       {{block(Kind::Table, "a b c d"), block(Kind::Paragraph, "a"), block(Kind::Paragraph, "d")}}},
      {"<ul><li>lead <p>inner</p> tail</li></ul>",
       true,
       {{block(Kind::Paragraph, "lead inner tail"), block(Kind::Paragraph, "inner")}}},
      {"<section><h1>Title</h1><p>Body text.</p></section>",
       true,
       {{block(Kind::Section, "Title Body text."), block(Kind::Heading, "Title"),
         block(Kind::Paragraph, "Body text.")}}},
      {"<blockquote><p>First.</p><p>Second.</p></blockquote>",
       true,
       {{block(Kind::Paragraph, "First. Second."), block(Kind::Paragraph, "First."),
         block(Kind::Paragraph, "Second.")}}},
      {metas,
       true,
       {{block(Kind::Metadata, "Ann", "author"), block(Kind::Metadata, "Tide", "og:title"),
         block(Kind::Metadata, "5", "refresh"), block(Kind::Metadata, "bare")}}},
      {metas, false, std::nullopt},
      {"<doc><title>T</title><meta name='m'>v</meta><p>x</p></doc>", false, {{block(Kind::Paragraph, "x")}}},
      {"<r><p>same</p><p>same</p><h1>same</h1><p>other</p><p>same</p></r>",
       false,
       {{block(Kind::Paragraph, "same"), block(Kind::Heading, "same"), block(Kind::Paragraph, "other"),
         block(Kind::Paragraph, "same")}}},
      {"<article><h2>Head</h2><section><h6> Six </h6></section></article>",
       true,
       {{block(Kind::Section, "Head Six"), block(Kind::Heading, "Head"), block(Kind::Section, "Six"),
         block(Kind::Heading, "Six")}}},
      // Each text trimmed, then the joined text normalised: runs of white space
      // between words become a space, a line feed, or one empty line.
      {"<section><p>one\n \n\n  two</p> <p>three \t four\r\nfive\xc2\xa0 six</p></section>",
       true,
       {{block(Kind::Section, "one\n\ntwo three four\nfive six"), block(Kind::Paragraph, "one\n\ntwo"),
         block(Kind::Paragraph, "three four\nfive six")}}},
      {"<section>Intro <h2>Head</h2></section>",
       true,
       {{block(Kind::Section, "Intro Head"), block(Kind::Heading, "Head")}}},
      {"<x:doc xmlns:x='urn:x'><x:p>prefixed</x:p></x:doc>", false, {{block(Kind::Paragraph, "prefixed")}}},
      {"<r><P>upper</P><p> </p><span>inline</span></r>", true, std::nullopt},
      {"<p>unclosed", true, std::nullopt},
      {"<!DOCTYPE html><p>x</p>", true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_markup_string(c.markup, c.html), c.want) << c.markup;
}

TEST(ParseMarkupDocumentTest, TitleAndTheTextOfMarkupWithoutBlocks) {
  const std::string titled = "<html><head><title> The  Page </title></head><body><p>x</p></body></html>";
  // The file name wins over the page's own title. The title is used only where the path gives no
  // usable name, here because it ends in a slash or because the name is not valid UTF-8.
  EXPECT_EQ(parse_markup_document("dir/page.xhtml", titled, true).title, "page.xhtml");
  EXPECT_EQ(parse_markup_document("dir/", titled, true).title, "The Page");
  EXPECT_EQ(parse_markup_document("dir/caf\xe9.html", titled, true).title, "The Page");
  // A blank title counts as none, and so does a page that has no <title>.
  EXPECT_EQ(parse_markup_document("dir/", "<html><title> </title><p>x</p></html>", true).title, std::nullopt);
  EXPECT_EQ(parse_markup_document("dir/", "<p>x</p><p>", true).title, std::nullopt);

  struct Case {
    std::string markup;
    bool html;
    std::vector<DocumentBlock> want;
  };
  // Rendered text has lost its elements, so the kind is judged from the text: the two list items
  // arrive as one block and come out as a Heading.
  std::vector<Case> cases = {
      // A document type declaration stops the XML parser: the page is rendered.
      {"<!DOCTYPE html><html xmlns='http://www.w3.org/1999/xhtml'><head><title>T</title></head>"
       "<body><h1>Heading</h1><p>Some   text here.</p><ul><li>one</li><li>two</li></ul></body></html>",
       true,
       {block(Kind::Heading, "Heading"), block(Kind::Paragraph, "Some text here."),
        block(Kind::Heading, "- one\n- two")}},
      {"<div>Broken <b>markup</div> goes on.", true, {block(Kind::Heading, "Broken markup\ngoes on.")}},
      // Well-formed XML without a block element gives its extracted text.
      {"<doc><div>First line here.</div><div>Second.</div><note>more</note></doc>",
       false,
       {block(Kind::Paragraph, "First line here.\nSecond.\nmore")}},
  };
  for (const auto& c : cases) {
    auto doc = parse_markup_document("page.html", c.markup, c.html);
    EXPECT_EQ(doc.blocks, c.want) << c.markup;
  }
  // Nothing here yields text. The first does hold words, but it is broken and not HTML, so it is
  // not rendered as the broken <div> above is.
  for (auto [markup, html] : std::vector<std::pair<std::string, bool>>{
           {"<doc><para>never closed", false},
           {"<doc><span> </span></doc>", false},
           {"<html><body><script>only()</script></body>", true},
           {"", true},
       }) {
    try {
      parse_markup_document("dir/empty.xml", markup, html);
      // Reached only if nothing was thrown. An exception of another type passes the handler and
      // fails the test as well.
      ADD_FAILURE() << markup;
    } catch (const DocumentParseError& e) {
      // The message carries the path as it was given, directory included, unlike the title.
      EXPECT_STREQ(e.what(), "no extractable text found in dir/empty.xml") << markup;
    }
  }
}

TEST(MarkupReaderTest, FilesThroughTheDefaultParser) {
  DefaultParser parser(DefaultParserConfig{});
  auto page = parser.parse_document(testing::markup_docs_dir() / "page.html");
  EXPECT_EQ(page.title, "page.html");
  // Stops the test here if blocks are missing, since blocks[0] is read next.
  ASSERT_GE(page.blocks.size(), 5u);
  EXPECT_EQ(page.blocks[0], block(Kind::Heading, "Harbour Report"));
  std::string text = page.to_text();
  // The nested sheds have lost the two-space indent that html_to_text gives them.
  for (const char* want :
       {"- Grain sheds\n- North shed\n- South shed\n- Timber yard", "Dock | Tonnes\nNorth | 1200", "caf\u00e9 by"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n---\n" << text;

  testing::TempDir dir;
  // An XML declaration, unlike a document type declaration, does not stop the parser, so this page
  // is read as markup and its <meta> becomes a labelled block.
  auto xhtml = dir.write("note.xhtml",
                         "<?xml version='1.0' encoding='UTF-8'?><html xmlns='http://www.w3.org/1999/xhtml'>"
                         "<head><meta name='author'>Ann</meta></head><body><h1>Note</h1><p>Body.</p></body></html>");
  EXPECT_EQ(parser.parse_document(xhtml).blocks,
            (std::vector{block(Kind::Metadata, "Ann", "author"), block(Kind::Heading, "Note"),
                         block(Kind::Paragraph, "Body.")}));
  // The upper-case extension must still choose the XML reading; the <meta> giving no block shows
  // that it did.
  auto xml = dir.write("data.XML", "<r><meta name='m'>v</meta><p>x</p></r>");
  EXPECT_EQ(parser.parse_document(xml).blocks, std::vector{block(Kind::Paragraph, "x")});

  // A lone 0xe9 is not valid UTF-8. Files are refused for it, with the kind named in the message,
  // rather than read with a replacement character.
  for (auto [name, kind] : {std::pair{"latin.html", "HTML"}, std::pair{"latin.xml", "XML"}}) {
    auto path = dir.write(name, "<p>caf\xe9</p>");
    EXPECT_EQ(testing::parse_error(parser, path),
              fmt::format("failed to read {} file {}: stream did not contain valid UTF-8", kind, path.string()));
  }
}

}  // namespace
}  // namespace uruz
