/*
 * Pins strip_rtf, which reduces RTF source to text by dropping braces and control words, and the
 * reading of whole .rtf files through DefaultParser, where that text becomes numbered blocks.
 */
#include "default_parser/rtf_reader.hpp"

#include <gtest/gtest.h>

#include "default_parser/default_parser.hpp"
#include "default_parser/doc_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace uruz {
namespace {

TEST(StripRtfTest, ControlWordsEscapesAndGroups) {
  struct Case {
    std::string rtf, want;
  };
  // One space ends a control word and belongs to it; a second is text, hence "bold x". An escape
  // \' takes the two characters after it even if they are not hex, so "a\'zzb" gives "ab".
  std::vector<Case> cases = {
      {"one\\par two\\line three", "one\ntwo\nthree"},
      {"one\\par\ntwo", "one\n\ntwo"},
      {"caf\\'e9 \\'E9", "caf\u00e9 \u00e9"},
      {"a\\'zzb", "ab"},
      {"ab\\'e", "ab"},
      {"ab\\'", "ab"},
      {"caf\\u233?", "caf?"},
      {"a\\-b \\-12 c", "ab c"},
      {"a\\42 b", "ab"},
      {"\\{\\}\\\\", "{}\\"},
      {"{\\fonttbl{\\f0\\fswiss Helvetica;}}", "Helvetica;"},
      {"{\\b0 bold\\b0  x}", "bold x"},
      {"\\fs-24x", "x"},
      {"a\\ b\\~c\\*d", "ab~c*d"},
      {"x\r\ny\r", "x\ny"},
      {"end\\", "end"},
      {"\u00e9\\par\u4e2d", "\u00e9\n\u4e2d"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_rtf(c.rtf), c.want) << c.rtf;
}

TEST(RtfReaderTest, PandocFileGivesLinesAndTheFontTable) {
  auto path = testing::markup_docs_dir() / "page.rtf";
  auto doc = DefaultParser(DefaultParserConfig{}).parse_document(path);
  EXPECT_EQ(doc.title, "page.rtf");
  // Also keeps the loop below from passing on an empty document.
  ASSERT_GE(doc.blocks.size(), 2u);
  // Ordinals start at 1 and run through the file without gaps.
  for (size_t i = 0; i < doc.blocks.size(); ++i)
    EXPECT_EQ(doc.blocks[i].location, (DocumentLocation{.source = "page.rtf", .page = std::nullopt, .ordinal = i + 1}));
  std::string text = doc.to_text();
  // Groups are not skipped; pandoc writes é as a Unicode escape whose fall-back
  // character is "?".
  for (const char* want : {"Helvetica;", "Harbour Report", "the caf? by the gate", "Grain sheds\n\nNorth shed",
                           "Dock\n\nTonnes\n\nNorth\n\n1200", "crane --lift 40"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n---\n" << text;

  testing::TempDir dir;
  DefaultParser parser(DefaultParserConfig{});
  auto latin = dir.write("latin.rtf", "{\\rtf1 caf\xe9}");
  EXPECT_EQ(testing::parse_error(parser, latin),
            "failed to read RTF file " + latin.string() + ": stream did not contain valid UTF-8");
  // Only control words and a paragraph mark: what is left after stripping is blank, which counts
  // as no text.
  auto empty = dir.write("empty.rtf", "{\\rtf1\\ansi{\\b0 }\\par}");
  EXPECT_EQ(testing::parse_error(parser, empty), "no extractable text found in " + empty.string());
}

}  // namespace
}  // namespace uruz
