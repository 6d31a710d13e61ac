/*
 * Checks the pure text half of document parsing: choosing a strategy, counting lines and words,
 * summarising the structure and rendering blocks for a model within a character budget. The tests
 * build documents in memory and compare whole output strings, so spacing and blank lines are part
 * of what is fixed here. The strategy picks which summary is built, while the rendering depends on
 * the document and the budget alone.
 */
#include "tools/builtin/agentic_parse_report.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "default_parser/default_parser_config.hpp"
#include "utf8_text.hpp"

namespace uruz {
namespace {

using Kind = DocumentBlockKind;

DocumentBlock block(Kind kind, std::string text, std::optional<std::string> label = std::nullopt,
                    std::optional<DocumentLocation> location = std::nullopt) {
  return DocumentBlock{.kind = kind, .text = std::move(text), .label = std::move(label), .location = location};
}

std::string lines_of(const std::string& prefix, int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

// Matching ignores case but does not trim, so " code" with its leading space falls back to Auto
// just as an unknown word does. The second loop checks that each label reads back as the strategy
// it came from.
TEST(ParseStrategy, FromStrLowerCasesAndFallsBackToAuto) {
  struct Case {
    std::string in;
    ParseStrategy::Value want;
  };
  for (const auto& c : std::vector<Case>{{"Tabular", ParseStrategy::Tabular},
                                         {"CODE", ParseStrategy::Code},
                                         {"structured", ParseStrategy::Structured},
                                         {"Narrative", ParseStrategy::Narrative},
                                         {"auto", ParseStrategy::Auto},
                                         {"table", ParseStrategy::Auto},
                                         {" code", ParseStrategy::Auto},
                                         {"", ParseStrategy::Auto}}) {
    EXPECT_EQ(ParseStrategy::from_str(c.in).value, c.want) << c.in;
  }
  for (auto value : {ParseStrategy::Auto, ParseStrategy::Structured, ParseStrategy::Narrative, ParseStrategy::Tabular,
                     ParseStrategy::Code}) {
    ParseStrategy strategy{value};
    EXPECT_EQ(ParseStrategy::from_str(strategy.label()), strategy) << strategy.label();
  }
}

// A known extension settles the strategy whatever the text holds, as with notes.md full of commas.
// Otherwise the text is Tabular when more than half of its lines hold at least two commas: 2 of 3
// is enough, 2 of 4 is not, and "one,two" does not count as a comma line.
TEST(ParseStrategy, DetectsByExtensionThenByCommaLines) {
  const std::string commas = "a,b,c\nd,e,f\ng,h,i\n";               // every line
  const std::string half = "a,b,c\r\nplain\r\nd,e,f\r\nplain\r\n";  // 2 of 4: not more than half
  const std::string most = "a,b,c\r\nd,e,f\r\nplain\r\n";           // 2 of 3
  struct Case {
    std::string path;
    std::string text;
    ParseStrategy::Value want;
  };
  for (const auto& c : std::vector<Case>{
           {"lib.rs", commas, ParseStrategy::Code},
           {"main.CPP", "", ParseStrategy::Code},
           {"schema.graphql", "", ParseStrategy::Code},
           {"run.fish", "", ParseStrategy::Code},
           {"conf.yml", commas, ParseStrategy::Structured},
           {"main.hcl", "", ParseStrategy::Structured},
           {"data.CSV", "", ParseStrategy::Tabular},
           {"data.tsv", "", ParseStrategy::Tabular},
           {"notes.md", commas, ParseStrategy::Narrative},
           {"guide.adoc", "", ParseStrategy::Narrative},
           {"book.markdown", "", ParseStrategy::Narrative},
           {"data", commas, ParseStrategy::Tabular},
           {"data", most, ParseStrategy::Tabular},
           {"data", half, ParseStrategy::Narrative},
           {"data", "one,two\nthree,four\n", ParseStrategy::Narrative},  // one comma a line
           {"data", "", ParseStrategy::Narrative},
           {".csv", commas, ParseStrategy::Tabular},  // a leading dot is no extension
           {".csv", "", ParseStrategy::Narrative},
           {"report.log", most, ParseStrategy::Tabular},
           {"report.docx", "Plain words.", ParseStrategy::Narrative},
           {"odd.\xff", commas, ParseStrategy::Tabular},  // not UTF-8: no extension
       }) {
    EXPECT_EQ(ParseStrategy::detect(std::filesystem::path("/w") / c.path, c.text).value, c.want) << c.path;
  }
}

// A final line break ends a line and does not start another, so "a\n" is 1 line and "a\n\n" is 2.
// Words split at Unicode spaces too, such as U+3000 and U+00A0, and a stray byte that is not UTF-8
// still counts as a word.
TEST(DocumentStatistics, CountLinesAndWords) {
  struct Case {
    std::string text;
    size_t lines;
    size_t words;
  };
  for (const auto& c : std::vector<Case>{{"", 0, 0},
                                         {"a", 1, 1},
                                         {"a\n", 1, 1},
                                         {"a\n\n", 2, 1},
                                         {"\n", 1, 0},
                                         {"one two\r\nthree", 2, 3},
                                         {"  spaced\tout\u3000words\u00a0here  ", 1, 4},
                                         {"caf\xc3\xa9 \xff", 1, 2}}) {
    EXPECT_EQ(count_lines(c.text), c.lines) << c.text;
    EXPECT_EQ(count_words(c.text), c.words) << c.text;
  }
}

TEST(DocumentStatistics, CountedOverTheBlocksAsOverTheJoinedText) {
  // Lines and commas meet at the blank lines and label lines between pieces.
  ParsedDocument doc;
  doc.title = " Title, with, commas ";
  doc.blocks = {block(Kind::Table, "a,b,c\r\nd,e,f\n", "sheet1"), block(Kind::Paragraph, "  "),
                block(Kind::Paragraph, "", "label only"), block(Kind::Paragraph, "caf\xc3\xa9 \xff words\n\n"),
                block(Kind::Code, "x,y,z")};
  const std::string joined = doc.to_text();
  // These statistics must equal those of the joined text, or detection would differ between the
  // two forms. The four comma lines are the title, the two table rows and the code line.
  const TextStatistics statistics = document_statistics(doc);
  EXPECT_EQ(statistics.lines(), count_lines(joined));
  EXPECT_EQ(statistics.words(), count_words(joined));
  EXPECT_EQ(ParseStrategy::detect("doc", statistics), ParseStrategy::detect("doc", joined));
  EXPECT_EQ(statistics.comma_lines(), 4u);
  EXPECT_EQ(statistics.lines(), 11u);
}

// The source is trimmed, and one that is blank after trimming is left out like a missing one. With
// no part present the label is empty, which lets callers drop the whole location line.
TEST(BlockLocationLabel, JoinsThePartsPresent) {
  struct Case {
    DocumentLocation location;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{"word/document.xml", 2, 7}, "source=word/document.xml, page=2, ordinal=7"},
           {{"  sheet1  ", std::nullopt, 3}, "source=sheet1, ordinal=3"},
           {{" \t", 4, std::nullopt}, "page=4"},
           {{std::nullopt, std::nullopt, std::nullopt}, ""},
       }) {
    EXPECT_EQ(block_location_label(c.location), c.want) << c.want;
  }
}

// A null pointer and a missing ocr part both read "unset". The prompt is left out of the text on
// purpose of the expected strings: "hidden" appears in neither of them.
TEST(DescribeDefaultParserConfig, UnsetWithoutOcrAndWithOcr) {
  EXPECT_EQ(describe_default_parser_config(nullptr), "unset");
  DefaultParserConfig config{.enabled = false, .max_file_size_mb = 7, .ocr = std::nullopt};
  EXPECT_EQ(describe_default_parser_config(&config), "enabled=false, max_file_size_mb=7, ocr=unset");
  config.ocr =
      DefaultParserOcrConfig{.enabled = true, .model = std::nullopt, .prompt = "hidden", .max_images = 3, .dpi = 200};
  EXPECT_EQ(describe_default_parser_config(&config),
            "enabled=false, max_file_size_mb=7, ocr.enabled=true, ocr.model=unset, ocr.max_images=3, ocr.dpi=200");
  config.ocr->model = "vision-1";
  EXPECT_EQ(describe_default_parser_config(&config),
            "enabled=false, max_file_size_mb=7, ocr.enabled=true, ocr.model=vision-1, ocr.max_images=3, ocr.dpi=200");
}

// The header is the first line that is not blank, trimmed, and blank lines do not count as rows:
// Sheet1 has a,1 and b,2, hence 2. A table with nothing but blanks keeps its heading alone, one
// without a label gets no heading, and the paragraph is skipped.
TEST(StructuralSummary, TablesGiveHeaderAndDataRows) {
  ParsedDocument doc;
  doc.blocks = {block(Kind::Paragraph, "not a table"), block(Kind::Table, "\n  name,qty  \n\na,1\n \nb,2\n", "Sheet1"),
                block(Kind::Table, " \n\t\n", "Blank"), block(Kind::Table, "x | y\n1 | 2")};
  EXPECT_EQ(build_structural_summary(doc, {ParseStrategy::Tabular}),
            "\n## Structural Summary\n\n"
            "### Sheet1\n\nHeader row: `name,qty`\nData rows: 2\n\n"
            "### Blank\n\n"
            "Header row: `x | y`\nData rows: 1\n\n");
}

// With no table block there is nothing to list, so the Tabular strategy gives the same text as
// Narrative, even though the content itself looks like a table.
TEST(StructuralSummary, TabularWithoutTablesUsesTheGeneralSummary) {
  ParsedDocument doc = ParsedDocument::from_text("h1,h2\nv1,v2\n");
  const std::string general = "\n## Structural Summary\n\n### Raw Content\n\n> h1,h2\n> v1,v2\n\n";
  EXPECT_EQ(build_structural_summary(doc, {ParseStrategy::Tabular}), general);
  EXPECT_EQ(build_structural_summary(doc, {ParseStrategy::Narrative}), general);
}

TEST(StructuralSummary, CodeListsFiftySymbols) {
  // The first line is no symbol, so the count runs over the 60 functions: 50 are listed and 10 are
  // summed up in the last line.
  std::string source = "use std::io;\n";
  for (int i = 1; i <= 60; ++i) source += "    pub fn f" + std::to_string(i) + "() {}\n";
  std::string want = "\n## Structural Summary\n\n### Symbols\n\n";
  for (int i = 1; i <= 50; ++i) want += "- `pub fn f" + std::to_string(i) + "() {}`\n";
  want += "… 10 more symbols\n";
  EXPECT_EQ(build_structural_summary(ParsedDocument::from_text(source), {ParseStrategy::Code}), want);

  // Every start counts, after the lines are trimmed; other lines do not.
  ParsedDocument mixed;
  // The title and the labels are searched along with the block texts, in document order, so "enum
  // Label" comes before the function in its block. "functional" is not listed although it begins
  // with func, because a whole keyword is needed.
  mixed.title = "def title_is_a_line";
  mixed.blocks = {block(Kind::Code, "struct A;\nimpl A {}\n  async fn go()\n\tclass B:\nfunctional\nfunc main()"),
                  block(Kind::Code, "function f() {}", "enum Label")};
  EXPECT_EQ(build_structural_summary(mixed, {ParseStrategy::Code}),
            "\n## Structural Summary\n\n### Symbols\n\n- `def title_is_a_line`\n- `struct A;`\n- `impl A {}`\n"
            "- `async fn go()`\n- `class B:`\n- `func main()`\n- `enum Label`\n- `function f() {}`\n");

  EXPECT_EQ(build_structural_summary(ParsedDocument::from_text("int main() {}\n"), {ParseStrategy::Code}),
            "\n## Structural Summary\n\n(no symbols detected)\n");
}

// Fifteen blocks are built and twelve are shown, which leaves 3 for the closing line. The blank
// block takes one of the twelve places. Blank lines aside, a block quotes three lines, so five
// lines leave 2 more. A blank label gives way to the name of the kind, while a real label and the
// title keep their outer spaces, and an empty location prints no line.
TEST(StructuralSummary, GeneralSummaryQuotesTwelveBlocks) {
  ParsedDocument doc;
  doc.title = "  Title kept as is ";
  doc.blocks.push_back(block(Kind::Heading, "  Intro  ", "  ", DocumentLocation{"a.md", std::nullopt, 1}));
  doc.blocks.push_back(block(Kind::Paragraph, lines_of("line ", 5), " Custom label "));
  doc.blocks.push_back(block(Kind::EmailHeader, " \n\t\n", std::nullopt, DocumentLocation{}));
  for (int i = 4; i <= 15; ++i) doc.blocks.push_back(block(Kind::Slide, "slide " + std::to_string(i)));

  std::string want =
      "\n## Structural Summary\n\n"
      "###   Title kept as is \n\n"
      "### Heading\n\n_Location: source=a.md, ordinal=1_\n\n> Intro\n\n"
      "###  Custom label \n\n> line 1\n> line 2\n> line 3\n_… 2 more lines_\n\n"
      "### Email Header\n\n(empty block)\n\n";
  for (int i = 4; i <= 12; ++i) want += "### Slide\n\n> slide " + std::to_string(i) + "\n\n";
  want += "_… 3 more blocks_\n";
  EXPECT_EQ(build_structural_summary(doc, {ParseStrategy::Narrative}), want);
}

// The title does not count as structure here, though the symbol search above does read it when
// there are blocks.
TEST(StructuralSummary, NoBlocksIsNoStructureWhateverTheStrategy) {
  ParsedDocument doc;
  doc.title = "only a title";
  for (auto value : {ParseStrategy::Structured, ParseStrategy::Narrative, ParseStrategy::Tabular, ParseStrategy::Code})
    EXPECT_EQ(build_structural_summary(doc, {value}), "\n## Structural Summary\n\n(no structure detected)\n");
}

// Holds one document and the exact text of each of its rendered pieces, from which the budget
// cases are put together. The second block has a blank label and the third an empty location, so
// neither shows up in the pieces.
class RenderDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    doc.title = " Report ";
    doc.blocks = {block(Kind::Heading, " Intro ", " Start ", DocumentLocation{"a.md", std::nullopt, 1}),
                  block(Kind::Paragraph, "Body text.", "  "),
                  block(Kind::Table, "x,y\n1,2", std::nullopt, DocumentLocation{})};
  }
  static constexpr std::string_view kTitle = "# Document: Report\n\n";
  static constexpr std::string_view kBlock1 =
      "## Block 1: heading (Start)\nLocation: source=a.md, ordinal=1\nIntro\n\n";
  static constexpr std::string_view kBlock2 = "## Block 2: paragraph\nBody text.\n\n";
  static constexpr std::string_view kBlock3 = "## Block 3: table\nx,y\n1,2\n\n";
  ParsedDocument doc;
};

// The budget covers document text but not the truncation marker. With 10 characters left, "##
// Block 3" fits exactly; with 22 the cut falls just after "x,y" and its line break, and the marker
// adds no second break. A cut block is not counted as included, so both cases report 2. When the
// budget ends within or right after the title, no marker is written.
TEST_F(RenderDocument, BudgetCases) {
  const std::string head = std::string(kTitle) + std::string(kBlock1) + std::string(kBlock2);
  const std::string all = head + std::string(kBlock3);
  struct Case {
    size_t budget;
    std::string text;
    bool truncated;
    size_t blocks;
  };
  for (const auto& c : std::vector<Case>{
           {0, "", true, 0},
           {5, "# Doc", true, 0},  // the title alone is over the budget
           {kTitle.size(), std::string(kTitle), true, 0},
           {head.size() + 10, head + "## Block 3\n… [truncated]", true, 2},
           {head.size() + 22, head + "## Block 3: table\nx,y\n… [truncated]", true, 2},
           {all.size(), all, false, 3},
           {all.size() + 100, all, false, 3},
       }) {
    RenderedDocument rendered = render_document_for_llm(doc, c.budget);
    EXPECT_EQ(rendered.text, c.text) << c.budget;
    EXPECT_EQ(rendered.truncated, c.truncated) << c.budget;
    EXPECT_EQ(rendered.blocks_included, c.blocks) << c.budget;
  }
}

TEST_F(RenderDocument, CountsCharactersNotBytes) {
  ParsedDocument wide;
  wide.title = "Ünïcödé";                                      // 7 characters, 11 bytes
  wide.blocks = {block(Kind::Paragraph, "日本語のテキスト")};  // 8 characters, 24 bytes
  const std::string title = "# Document: Ünïcödé\n\n";         // 21 characters
  const std::string piece = "## Block 1: paragraph\n日本語のテキスト\n\n";

  RenderedDocument whole = render_document_for_llm(wide, 21 + 22 + 10);  // exactly what it takes
  EXPECT_EQ(whole.text, title + piece);
  EXPECT_FALSE(whole.truncated);

  // Three characters remain after the title and the block's first line, so three of the eight are
  // kept. Counting bytes would leave room for just one, as each takes 3 bytes.
  RenderedDocument cut = render_document_for_llm(wide, 21 + 22 + 3);
  EXPECT_EQ(cut.text, title + "## Block 1: paragraph\n日本語\n… [truncated]");
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.blocks_included, 0u);

  // The heading prefix takes 12 characters, which leaves two for the title. A cut at 14 bytes
  // would keep one letter, since the first takes 2 bytes.
  RenderedDocument in_title = render_document_for_llm(wide, 14);
  EXPECT_EQ(in_title.text, "# Document: Ün");
  EXPECT_TRUE(utf8::is_valid(in_title.text));
}

}  // namespace
}  // namespace uruz
