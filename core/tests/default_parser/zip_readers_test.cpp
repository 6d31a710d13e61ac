#include "default_parser/zip_readers.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "default_parser/default_parser.hpp"
#include "default_parser/doc_fixtures.hpp"
#include "default_parser/zip_archive.hpp"

namespace uruz {
namespace {

using Kind = DocumentBlockKind;

// The documents of one group of make_zip_docs.py, written once per test process.
std::filesystem::path zip_docs(const std::string& group) { return testing::made_docs_dir("make_zip_docs.py", group); }

ParsedDocument parse(const std::filesystem::path& path) {
  return DefaultParser(DefaultParserConfig{}).parse_document(path);
}

// The error's message and cause, joined by ": ", or "(parsed)".
std::string parse_error(const std::filesystem::path& path) {
  return testing::parse_error(DefaultParser(DefaultParserConfig{}), path);
}

struct Seen {
  Kind kind;
  std::string text;
  std::string label;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << '{' << static_cast<int>(s.kind) << ", \"" << s.text << "\", \"" << s.label << "\"}";
}

// The blocks whose source is `member`, in order.
std::vector<Seen> member_blocks(const ParsedDocument& doc, const std::string& member) {
  std::vector<Seen> seen;
  for (const auto& b : doc.blocks)
    if (b.location && b.location->source == member) seen.push_back({b.kind, b.text, b.label.value_or("")});
  return seen;
}

std::vector<std::string> sources(const ParsedDocument& doc) {
  std::vector<std::string> out;
  for (const auto& b : doc.blocks) {
    std::string source = b.location ? b.location->source.value_or("") : "";
    if (out.empty() || out.back() != source) out.push_back(source);
  }
  return out;
}

TEST(WordReaderTest, RunsJoinStylesDecideHeadingsTablesAndHeadersCount) {
  auto doc = parse(zip_docs("word") / "words.docx");
  EXPECT_EQ(doc.title, "words.docx");
  const std::string body = "word/document.xml";
  EXPECT_EQ(member_blocks(doc, body),
            (std::vector<Seen>{
                {Kind::Heading, "Short title", body},                          // Title, judged as text
                {Kind::Paragraph, "A title that reads as a sentence.", body},  // Title, judged as text
                {Kind::Heading,
                 "A first-level heading that ends in a full stop and runs on for well over eighty characters.", body},
                {Kind::Heading, "Harbour cranes", body},  // one word over two runs
                {Kind::Heading, "ab", body},              // "a " and "b": each run trimmed
                {Kind::Paragraph, "The crews moved grain, timber and machine parts through the docks.", body},
                {Kind::Paragraph, "Cell one.", body},  // paragraphs inside a table
                {Kind::Paragraph, "Cell two.", body},
            }));
  EXPECT_EQ(member_blocks(doc, "word/header1.xml"),
            (std::vector<Seen>{{Kind::Paragraph, "Header words here.", "word/header1.xml"}}));
  uint64_t ordinal = 0;
  for (const auto& b : doc.blocks) {
    if (b.location->source != body) continue;
    EXPECT_EQ(b.location, (DocumentLocation{.source = body, .page = std::nullopt, .ordinal = ++ordinal}));
  }
}

TEST(WordReaderTest, MembersInNameOrderStyleAttributesAndFallback) {
  // pandoc's footnotes with a header and footer added by python-docx (and an
  // endnote, which neither writes).
  auto notes = parse(zip_docs("word") / "notes.docx");
  EXPECT_EQ(sources(notes), (std::vector<std::string>{"word/document.xml", "word/endnotes.xml", "word/footer1.xml",
                                                      "word/footnotes.xml", "word/header1.xml"}));
  EXPECT_EQ(member_blocks(notes, "word/footnotes.xml").at(0).text, "The footnote text.");

  auto styles = parse(zip_docs("word") / "styles.docx");
  const std::string body = "word/document.xml";
  EXPECT_EQ(member_blocks(styles, body), (std::vector<Seen>{
                                             {Kind::Heading, "Styled by val, a sentence.", body},
                                             {Kind::Paragraph, "Judged as text, a sentence.", body},
                                             {Kind::Heading, "By w:val alone, a sentence.", body},
                                         }));
  // A member without paragraphs gives its text instead.
  EXPECT_EQ(member_blocks(styles, "word/header9.xml"),
            (std::vector<Seen>{{Kind::Heading, "Loose words", "word/header9.xml"}}));
}

TEST(WordReaderTest, AParagraphHoldsTheTextAndStyleOfTheTextBoxesInIt) {
  // The runs and the first style of the whole paragraph, its text box's included;
  // the box's paragraph is a block of its own.
  auto doc = parse(zip_docs("word") / "boxes.docx");
  const std::string body = "word/document.xml";
  EXPECT_EQ(member_blocks(doc, body),
            (std::vector<Seen>{
                {Kind::Heading, "Outer wordsinner words", body},
                {Kind::Heading, "inner words", body},
                {Kind::Heading, "A sentence outside the box.A boxed heading, a sentence.", body},
                {Kind::Heading, "A boxed heading, a sentence.", body},
                {Kind::Paragraph, "After the boxes, a sentence.", body},
            }));
}

TEST(SpreadsheetReaderTest, SheetsRowsAndCells) {
  for (const char* name : {"book.xlsx", "book.xlsm"}) {
    auto doc = parse(zip_docs("sheets") / name);
    EXPECT_EQ(doc.title, name);
    ASSERT_EQ(doc.blocks.size(), 2u) << name;  // the empty third sheet gives none
    EXPECT_EQ(doc.blocks[0],
              (DocumentBlock{.kind = Kind::Table,
                             .text = "Part\tCount\tNote\nbolt\t12\tsteel\nleft\tright\n3.5",
                             .label = "xl/worksheets/sheet1.xml",
                             .location = DocumentLocation{
                                 .source = "xl/worksheets/sheet1.xml", .page = std::nullopt, .ordinal = 1}}));
    EXPECT_EQ(doc.blocks[1].text, "crate\t7");
    EXPECT_EQ(doc.blocks[1].label, "xl/worksheets/sheet2.xml");
  }
  auto empty = zip_docs("sheets") / "empty.xlsx";
  EXPECT_EQ(parse_error(empty), "no extractable text found in " + empty.string());
}

TEST(SpreadsheetReaderTest, SharedStringsIndexesAndInlineStrings) {
  // Shared strings "zero", "" and "two" (over two runs); an empty one keeps its
  // index, and an index that is not one, or past the end, stands for itself.
  const std::string inline_row = "\ninline\t5";
  struct Case {
    std::string file, want;
  };
  std::vector<Case> cases = {
      {"shared.xlsx", "zero\ttwo\ttwo\t7\t+7\tx1\t99999999999999999999" + inline_row},
      {"nostrings.xlsx", "0\t1\t2\t+2\t7\t+7\tx1\t99999999999999999999" + inline_row},
      {"badstrings.xlsx", "0\t1\t2\t+2\t7\t+7\tx1\t99999999999999999999" + inline_row},
  };
  for (const auto& c : cases) {
    auto doc = parse(zip_docs("sheets") / c.file);
    EXPECT_EQ(doc.blocks.at(0).text, c.want) << c.file;
  }
}

TEST(PresentationReaderTest, SlidesInNameOrderWithTheirNumbers) {
  auto doc = parse(zip_docs("slides") / "deck.pptx");
  std::vector<std::string> want_order = {"ppt/slides/slide1.xml", "ppt/slides/slide10.xml", "ppt/slides/slide11.xml"};
  for (int n = 2; n <= 9; ++n) want_order.push_back(fmt::format("ppt/slides/slide{}.xml", n));
  EXPECT_EQ(sources(doc), want_order);
  ASSERT_EQ(doc.blocks.size(), 11u);
  EXPECT_EQ(doc.blocks[0].kind, Kind::Heading);
  EXPECT_EQ(doc.blocks[0].text, "Harbour review");
  EXPECT_EQ(doc.blocks[1].kind, Kind::Slide);  // a sentence is no heading
  EXPECT_EQ(doc.blocks[1].text, "Crates counted on day 10.");
  for (size_t i = 0; i < 3; ++i) {
    uint64_t page = std::vector<uint64_t>{1, 10, 11}[i];
    EXPECT_EQ(doc.blocks[i].location, (DocumentLocation{.source = want_order[i], .page = page, .ordinal = 1}));
    EXPECT_EQ(doc.blocks[i].label, want_order[i]);
  }

  auto parts = parse(zip_docs("slides") / "parts.pptx");
  const std::string first = "ppt/slides/slide1.xml";
  EXPECT_EQ(member_blocks(parts, first), (std::vector<Seen>{{Kind::Heading, "Opening words", first},
                                                            {Kind::Slide, "More words", first + ": block 2"}}));
  EXPECT_EQ(parts.blocks.at(1).location, (DocumentLocation{.source = first, .page = 1, .ordinal = 2}));
}

TEST(OpenDocumentReaderTest, MetadataAndStylesFirstThenContent) {
  auto doc = parse(zip_docs("odf") / "notes.odt");
  EXPECT_EQ(doc.title, "notes.odt");
  EXPECT_EQ(sources(doc), (std::vector<std::string>{"meta.xml", "styles.xml", "content.xml"}));
  auto meta = member_blocks(doc, "meta.xml");
  ASSERT_FALSE(meta.empty());
  EXPECT_NE(meta[0].text.find("Harbour notes"), std::string::npos);
  EXPECT_EQ(meta[0].label, "meta.xml");
  for (const auto& b : doc.blocks) {
    bool content = b.location->source == "content.xml";
    EXPECT_TRUE(content || b.kind == Kind::Metadata || b.kind == Kind::Heading) << b.text;
  }
  EXPECT_EQ(member_blocks(doc, "styles.xml"),
            (std::vector<Seen>{{Kind::Heading, "Header of every page", "styles.xml"}}));
  const std::string c = "content.xml";
  EXPECT_EQ(member_blocks(doc, c), (std::vector<Seen>{
                                       {Kind::Heading, "Overview", c},
                                       {Kind::Paragraph, "The crews moved grain through the docks.", c + ": block 2"},
                                       // The list item, then the paragraph in it.
                                       {Kind::Paragraph, "First item of the list.", c + ": block 3"},
                                       {Kind::Paragraph, "First item of the list.", c + ": block 4"},
                                   }));

  auto nometa = parse(zip_docs("odf") / "nometa.odt");
  EXPECT_EQ(sources(nometa), (std::vector<std::string>{"styles.xml", "content.xml"}));
  auto loose = parse(zip_docs("odf") / "loose.odt");
  EXPECT_EQ(member_blocks(loose, c), (std::vector<Seen>{{Kind::Heading, "Loose content words", c}}));

  auto stock = parse(zip_docs("odf") / "stock.ods");
  std::vector<std::string> cells;
  for (const auto& b : member_blocks(stock, c)) cells.push_back(b.text);
  EXPECT_EQ(cells, (std::vector<std::string>{"Part", "Count", "bolt", "12"}));
  auto talk = parse(zip_docs("odf") / "talk.odp");
  EXPECT_EQ(member_blocks(talk, c), (std::vector<Seen>{{Kind::Paragraph, "Slide words on the first page.", c}}));
}

TEST(EpubReaderTest, ChaptersInNameOrderEachBehindItsMarker) {
  auto doc = parse(zip_docs("epub") / "book.epub");
  EXPECT_EQ(doc.title, "book.epub");
  EXPECT_EQ(sources(doc), (std::vector<std::string>{"EPUB/chap_01.xhtml", "EPUB/chap_02.xhtml", "EPUB/chap_03.xhtml",
                                                    "EPUB/nav.xhtml"}));
  // EbookLib writes a document type declaration: the chapter is rendered.
  const std::string third = "EPUB/chap_03.xhtml";
  EXPECT_EQ(member_blocks(doc, third), (std::vector<Seen>{
                                           {Kind::Metadata, "source: " + third, third},
                                           {Kind::Heading, "Departure", third},
                                           {Kind::Paragraph, "The empty hulls sailed on the evening tide.", third},
                                           {Kind::Paragraph, "tide = 6.5;", third},
                                       }));
  auto marker =
      std::find_if(doc.blocks.begin(), doc.blocks.end(), [&](const auto& b) { return b.text == "source: " + third; });
  EXPECT_EQ(marker->location, (DocumentLocation{.source = third, .page = std::nullopt, .ordinal = std::nullopt}));
  EXPECT_EQ((marker + 1)->location, (DocumentLocation{.source = third, .page = std::nullopt, .ordinal = 1}));

  // Without the declaration the chapter is read as markup; an empty one adds nothing.
  auto edited = parse(zip_docs("epub") / "edited.epub");
  const std::string first = "EPUB/chap_01.xhtml";
  EXPECT_EQ(sources(edited), (std::vector<std::string>{first, third, "EPUB/nav.xhtml"}));
  EXPECT_EQ(member_blocks(edited, first), (std::vector<Seen>{
                                              {Kind::Metadata, "source: " + first, first},
                                              {Kind::Metadata, "Ann Harbour", first + ": author"},
                                              {Kind::Heading, "Arrival", first},
                                              {Kind::Code, "tide = 6.5;", first},
                                          }));

  auto tale = parse(zip_docs("epub") / "tale.epub");
  EXPECT_EQ(sources(tale), (std::vector<std::string>{"EPUB/nav.xhtml", "EPUB/text/ch001.xhtml", "EPUB/text/ch002.xhtml",
                                                     "EPUB/text/title_page.xhtml"}));
  auto chapter = member_blocks(tale, "EPUB/text/ch001.xhtml");
  ASSERT_EQ(chapter.size(), 3u);
  EXPECT_EQ(chapter[1].text, "First part");
  EXPECT_EQ(chapter[2].text, "Opening words of the tale.");
}

TEST(ZipReadersTest, ArchiveMemberAndXmlErrors) {
  auto word = zip_docs("word");
  auto missing = word / "missing.docx";
  const std::string no_zip = "failed to read zip container ";
  struct Case {
    std::filesystem::path path;
    std::string message, cause;  // the cause: a part of it
  };
  std::vector<Case> cases = {
      {missing, "failed to open zip container " + missing.string(), "No such file or directory"},
      {word / "plain.docx", no_zip + (word / "plain.docx").string(), "Not a zip archive"},
      {word / "truncated.docx", no_zip + (word / "truncated.docx").string(), "Not a zip archive"},
      {word / "encrypted.docx", "zip entry not found: word/document.xml", "password"},
      {word / "latin1.docx", "failed to read zip entry: word/document.xml", "valid UTF-8"},
      {word / "broken.docx", "failed to parse docx xml", "mismatched tag"},
      {zip_docs("sheets") / "badsheet.xlsx", "failed to parse worksheet xml", "no element found"},
      {zip_docs("slides") / "badslide.pptx", "failed to parse XML", "no element found"},
      {zip_docs("odf") / "badcontent.odt", "failed to parse odf content xml", "no element found"},
  };
  for (const auto& c : cases) {
    std::string error = parse_error(c.path);
    EXPECT_TRUE(error.starts_with(c.message + ": ")) << error;
    EXPECT_NE(error.find(c.cause, c.message.size()), std::string::npos) << error;
  }
}

TEST(ZipReadersTest, InflationIsBoundedPerMemberAndPerArchive) {
  // A gigabyte worksheet of blanks deflated to a megabyte, read in a child
  // process whose peak resident memory shows what was held.
  auto bomb = zip_docs("bomb") / "bomb.xlsx";
  testing::ChildRun run = testing::run_in_child([&] { return parse_error(bomb); });
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.reply, "failed to read zip entry: xl/worksheets/sheet1.xml: inflates to more than 268435456 bytes");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers keep shadow memory beside every byte written: the figure is the
  // library's own only without them. The sheet streams: none of it is held.
  EXPECT_LT(run.peak_growth, 32L << 20) << run.peak_growth;
#endif

  // Three sheets of 200 MiB each: the third passes the archive's 512 MiB.
  EXPECT_EQ(parse_error(zip_docs("blanks") / "blanks.xlsx"),
            "failed to read zip entry: xl/worksheets/sheet3.xml: the members read inflate to more than 536870912 "
            "bytes in all");
}

TEST(ZipReadersTest, ChaptersOfMoreNodesThanTheBudgetAreNotRendered) {
  // Four million elements in a chapter read as markup (then rendered, since they
  // give no block), and in one only the renderer takes: the page's tree would pass
  // the budget's nodes, so it is never built.
  const std::string over = "document exceeds the parse budget: more than 1000000 nodes";
  EXPECT_EQ(parse_error(zip_docs("nodes") / "nodes.epub"), over);
  EXPECT_EQ(parse_error(zip_docs("nodes") / "tags.epub"), over);
  // A sheet of four million empty elements streams: it has no text.
  const auto sheet = zip_docs("nodes") / "nodes.xlsx";
  EXPECT_EQ(parse_error(sheet), "no extractable text found in " + sheet.string());
}

}  // namespace
}  // namespace uruz
