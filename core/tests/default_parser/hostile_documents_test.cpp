// Documents built to cost far more than their size shows, parsed in a child
// process whose peak memory is what the parse held: nests of blocks, nests of
// e-mail parts, members that inflate to more text than a parse may build, files
// of millions of empty elements, sheets of many rows.
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "default_parser/default_parser.hpp"
#include "default_parser/doc_fixtures.hpp"
#include "default_parser/email_reader.hpp"
#include "default_parser/html_text.hpp"
#include "default_parser/markup_reader.hpp"
#include "default_parser/parse_budget.hpp"
#include "default_parser/xml_text.hpp"
#include "support/cpu_time.hpp"
#include "support/temp_dir.hpp"

namespace uruz {
namespace {

using testing::ChildRun;
using testing::fastest;
using testing::run_in_child;
using testing::TempDir;

constexpr long kMiB = 1L << 20;

// Sanitizers keep shadow memory beside every byte written: the figures are the
// parse's own only without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasured = false;
#else
constexpr bool kMeasured = true;
#endif

std::filesystem::path hostile(const std::string& name) {
  return testing::made_docs_dir("make_zip_docs.py", "hostile") / name;
}

// The parse of `path` in a child: "{blocks} {characters}" of the document, or the
// error with its cause.
ChildRun parse_in_child(const std::filesystem::path& path) {
  return run_in_child([&] {
    try {
      ParsedDocument doc = DefaultParser(DefaultParserConfig{}).parse_document(path);
      size_t chars = 0;
      for (const auto& b : doc.blocks) chars += b.text.size();
      return fmt::format("{} {}", doc.blocks.size(), chars);
    } catch (const DocumentParseError& e) {
      return std::string(e.what()) + ": " + e.cause();
    }
  });
}

std::string nest(std::string_view open, std::string_view close, int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += open;
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(HostileDocumentsTest, NestedBlocksEndWithinTheBudget) {
  // Paragraphs nested 8,000 deep, each a word and the paragraphs inside it: every
  // block holds its whole subtree's text, 64 million characters in all (32 million
  // in Word, whose runs join without a space), within the budget. Nested 32,000
  // deep they would give a billion: the parse stops at the budget.
  TempDir dir;
  const std::string refused = "document exceeds the parse budget: more than 67108864 bytes of text";
  struct Case {
    std::filesystem::path path;
    size_t min_chars;  // 0: refused
  };
  std::vector<Case> cases;
  for (size_t depth : {8000, 32000}) {
    const bool parsed = depth == 8000;
    const std::string nest_of_p = nest("<p>w ", "</p>", static_cast<int>(depth));
    const std::string name = fmt::format("nested-{}", depth);
    const size_t words = depth * depth;  // "w " at each level of each block, less a space
    cases.push_back({dir.write(name + ".html", "<html><body>" + nest_of_p + "</body></html>"), parsed ? words : 0});
    cases.push_back({dir.write(name + ".xml", "<r>" + nest_of_p + "</r>"), parsed ? words : 0});
    cases.push_back({hostile(name + ".docx"), parsed ? depth * (depth + 1) / 2 : 0});
    cases.push_back({hostile(name + ".odt"), parsed ? words : 0});
    cases.push_back({hostile(name + ".epub"), parsed ? words : 0});
  }
  for (const Case& c : cases) {
    ChildRun run = parse_in_child(c.path);
    ASSERT_TRUE(run.exited) << c.path;
    if (c.min_chars == 0) {
      EXPECT_EQ(run.reply, refused) << c.path;
    } else {
      size_t blocks = 0, chars = 0;
      ASSERT_EQ(std::sscanf(run.reply.c_str(), "%zu %zu", &blocks, &chars), 2) << run.reply;
      EXPECT_GE(blocks, 8000u) << c.path;
      EXPECT_GE(chars, c.min_chars) << c.path;
      EXPECT_LT(chars, c.min_chars + 100) << c.path;  // and the metadata of odt and epub
    }
    if (kMeasured) {
      EXPECT_LT(run.peak_growth, 128 * kMiB) << c.path;
    }
  }
}

TEST(HostileDocumentsTest, WhatAParseBuildsIsHeldToTheBudget) {
  // Two members of 240 MiB of words each, within the archive's bounds: the text
  // stops at the budget, and so does what the parse holds.
  ChildRun words = parse_in_child(hostile("words.docx"));
  ASSERT_TRUE(words.exited);
  EXPECT_EQ(words.reply, "document exceeds the parse budget: more than 67108864 bytes of text");
  if (kMeasured) {
    EXPECT_LT(words.peak_growth, 64 * kMiB + 48 * kMiB);
  }

  // Ten million empty elements: nothing is built of them, nothing held.
  TempDir dir;
  std::string empty = "<r>";
  for (int i = 0; i < 10'000'000; ++i) empty += "<a/>";
  empty += "</r>";
  const auto path = dir.write("empty.xml", empty);
  const long file = static_cast<long>(empty.size());
  empty = {};
  ChildRun run = parse_in_child(path);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.reply, "no extractable text found in " + path.string() + ": ");
  // The file's own text, read whole, and little more.
  if (kMeasured) {
    EXPECT_LT(run.peak_growth, file + 16 * kMiB);
  }
}

TEST(HostileDocumentsTest, TextWithinTheBudgetIsParsedWhole) {
  // 40 MiB of text, in a page that is no XML (rendered) and in a workbook of
  // inline strings written by openpyxl: each is charged once, as it is built.
  TempDir dir;
  constexpr size_t kText = size_t{40} << 20;
  std::string words;
  for (int i = 0; i < 170; ++i) words += "words ";
  std::string page = "<!DOCTYPE html><html><body>";
  for (size_t text = 0; text < kText; text += words.size() - 1) page += "<p>" + words + "</p>\n";
  page += "</body></html>";
  const auto html = dir.write("large.html", page);
  page = {};
  const auto sheet = testing::made_docs_dir("make_zip_docs.py", "large") / "large.xlsx";
  for (const auto& path : {html, sheet}) {
    ChildRun run = parse_in_child(path);
    size_t blocks = 0, chars = 0;
    EXPECT_TRUE(run.exited && std::sscanf(run.reply.c_str(), "%zu %zu", &blocks, &chars) == 2)
        << path << ": " << run.reply;
    EXPECT_GE(chars, kText) << path;
  }
}

TEST(HostileDocumentsTest, BudgetsStopEveryReaderAtTheirBounds) {
  // Each reader, given a small budget, stops once it has built that much.
  TempDir dir;
  const std::string words(20000, 'w');
  const auto html = dir.write("a.html", "<html><body><p>" + words + "</p></body></html>");
  const auto page = dir.write("b.html", "<!DOCTYPE html><p>" + words);
  const auto email = dir.write("c.eml", "Subject: s\n\n" + words);
  struct Case {
    std::function<void(ParseBudget&)> parse;
    std::string name;
  };
  const std::vector<Case> cases = {
      {[&](ParseBudget& b) { read_html_file(DocumentFile::open(html), b); }, "markup"},
      {[&](ParseBudget& b) { read_html_file(DocumentFile::open(page), b); }, "rendered page"},
      {[&](ParseBudget& b) { read_email_file(DocumentFile::open(email), b); }, "e-mail"},
      {[&](ParseBudget& b) { html_to_text(words + "<br>", 80, b); }, "renderer"},
  };
  for (const auto& c : cases) {
    ParseBudget budget(10000, 1000);
    EXPECT_THROW(c.parse(budget), ParseBoundExceeded) << c.name;
    ParseBudget roomy;
    EXPECT_NO_THROW(c.parse(roomy)) << c.name;
  }
  // Nodes held at once: a page's tree, an open nest of elements.
  ParseBudget nodes(1 << 20, 100);
  EXPECT_THROW(html_to_text(nest("<b>", "", 200), 80, nodes), ParseBoundExceeded);
  ParseBudget open(1 << 20, 100);
  EXPECT_THROW(extract_xml_text(nest("<a>", "</a>", 200), open), ParseBoundExceeded);
  ParseBudget flat(1 << 20, 100);
  EXPECT_EQ(extract_xml_text("<r>" + std::string(2000, ' ') + nest("<a/>", "", 1000) + "x</r>", flat), "x");
}

TEST(HostileDocumentsTest, NestedMultipartsAreReadInTheOneCopyOfTheMessage) {
  // A text of a megabyte in multiparts 64 levels deep costs what the same text
  // costs alone.
  const auto dir = testing::made_docs_dir("make_markup_docs.py", "--deep 1000000");
  ChildRun deep = parse_in_child(dir / "deep.eml");
  ChildRun flat = parse_in_child(dir / "flat.eml");
  ASSERT_TRUE(deep.exited && flat.exited);
  EXPECT_EQ(deep.reply, flat.reply);
  if (kMeasured) {
    EXPECT_LT(deep.peak_growth, 8 * kMiB);
    EXPECT_LT(deep.peak_growth, flat.peak_growth * 2) << deep.peak_growth << " " << flat.peak_growth;
  }
}

TEST(HostileDocumentsTest, SheetsAreReadAsAStreamOfTheirText) {
  // 40,000 rows of four cells: what the parse holds is of the order of the text
  // it gives, not of the sheet's markup (the whole tree took 500 bytes a cell).
  const auto path = testing::made_docs_dir("make_zip_docs.py", "--bench 4000") / "long.xlsx";
  ChildRun run = parse_in_child(path);
  ASSERT_TRUE(run.exited);
  size_t blocks = 0, chars = 0;
  ASSERT_EQ(std::sscanf(run.reply.c_str(), "%zu %zu", &blocks, &chars), 2) << run.reply;
  EXPECT_EQ(blocks, 1u);
  EXPECT_GT(chars, 40000u * 4 * 3);
  if (kMeasured) {
    EXPECT_LT(run.peak_growth, static_cast<long>(chars) * 4 + 4 * kMiB) << chars;
  }
}

TEST(HostileDocumentsTest, NestsThatLookClosedCostTimeInProportionToTheirSize) {
  // Items in definitions, and divisions closed by a slash that means nothing:
  // four times the page takes about four times as long, not sixteen.
  for (std::string_view unit : {"<li><dd>x", "<div/>x"}) {
    auto page = [&](size_t bytes) {
      std::string html = "<!DOCTYPE html><html><body>";
      while (html.size() < bytes) html += unit;
      return html;
    };
    const std::string small = page(200'000), large = page(800'000);
    const auto [once, four] = fastest([&] { html_to_text(small, 80); }, [&] { html_to_text(large, 80); });
    EXPECT_LT(four / once, 8.0) << unit << ": " << once << " s, " << four << " s";
  }
}

}  // namespace
}  // namespace uruz
