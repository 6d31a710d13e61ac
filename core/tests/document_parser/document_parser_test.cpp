#include "document_parser/document_parser.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "log.hpp"
#include "support/temp_dir.hpp"

namespace uruz {
namespace {

using testing::TempDir;

// A parser that claims the given extensions and reads files as the plain-text one.
class NamedParser final : public DocumentParser {
 public:
  // The default limit of 1 << 20 is 1048576 bytes, far above what these tests write for it, so
  // size matters only where a test passes its own limit.
  NamedParser(std::string name, std::vector<std::string> exts, uint64_t limit = 1 << 20)
      : name_(std::move(name)), exts_(std::move(exts)), limit_(limit) {}
  std::string name() const override { return name_; }
  std::vector<std::string> supported_extensions() const override { return exts_; }
  uint64_t max_file_size() const override { return limit_; }
  std::string parse_file(const DocumentFile& file) const override { return name_ + ":" + file.read_all(); }

 private:
  std::string name_;
  std::vector<std::string> exts_;
  uint64_t limit_;
};

TEST(ParsedDocumentTest, TextFormsKeepBlocksAndTrimPieces) {
  // The block keeps the spaces as given; trimming happens only when to_text builds its output.
  auto raw = ParsedDocument::from_text("  a  ");
  ASSERT_EQ(raw.blocks.size(), 1u);
  EXPECT_EQ(raw.blocks[0].kind, DocumentBlockKind::Raw);
  EXPECT_EQ(raw.blocks[0].text, "  a  ");
  EXPECT_FALSE(raw.blocks[0].label);
  EXPECT_FALSE(raw.blocks[0].location);
  EXPECT_FALSE(raw.title);
  EXPECT_EQ(raw.to_text(), "a");

  ParsedDocument labelled;
  // A label goes on its own line directly above the text, while title and blocks are set apart by
  // an empty line.
  labelled.blocks.push_back({.kind = DocumentBlockKind::Paragraph, .text = "x", .label = "body"});
  EXPECT_EQ(labelled.to_text(), "body\nx");
  labelled.title = " t ";
  EXPECT_EQ(labelled.to_text(), "t\n\nbody\nx");
  // A blank label adds no line; blank blocks are dropped, not joined as empty pieces.
  labelled.blocks.push_back({.text = " \n ", .label = "  "});
  // The ideographic space U+3000 and the no-break space U+00A0 are trimmed as well, so trimming
  // that knows ASCII blanks alone would fail here.
  labelled.blocks.push_back({.text = "\u3000y\u00a0", .label = " "});
  EXPECT_EQ(labelled.to_text(), "t\n\nbody\nx\n\ny");
  EXPECT_EQ(labelled.non_empty_block_count(), 2u);

  auto empty = ParsedDocument::from_text("");
  EXPECT_EQ(empty.non_empty_block_count(), 0u);
  EXPECT_EQ(empty.to_text(), "");
}

TEST(ParsedDocumentTest, WithSourceMakesOrKeepsTheLocation) {
  auto bare = DocumentBlock{.text = "x"}.with_source("a.pdf");
  EXPECT_EQ(bare.location, (DocumentLocation{.source = "a.pdf"}));
  // Only the source is written into an existing location: page 2 and ordinal 3 survive. The block
  // above had no location, so one is made with the source alone.
  auto placed = DocumentBlock{.text = "x", .location = DocumentLocation{.page = 2, .ordinal = 3}}.with_source("m");
  EXPECT_EQ(placed.location, (DocumentLocation{.source = "m", .page = 2, .ordinal = 3}));
}

TEST(DocumentParserRegistryTest, FindsByLastExtensionThenAsksInOrder) {
  auto plain = std::make_shared<PlainTextParser>();
  auto pdf = std::make_shared<NamedParser>("pdfish", std::vector<std::string>{"pdf", "xml"});
  auto registry = DocumentParserRegistry::empty();
  EXPECT_EQ(registry.find_parser("a.txt"), nullptr);
  registry.register_parser(plain);
  registry.register_parser(pdf);

  struct Case {
    std::string path;
    std::shared_ptr<const DocumentParser> want;
  };
  // The extension is what follows the last dot of the file name, compared without regard to case:
  // "a.pdf.txt" is txt, and the dot in "dir.v2" plays no part. A name without a dot, with just a
  // leading dot or with a trailing one has no extension, so neither parser takes it.
  std::vector<Case> cases = {
      {"REPORT.PDF", pdf},    {"dir.v2/build.makefile", plain},
      {"Makefile", nullptr},  {".bashrc", nullptr},
      {"a.pdf.txt", plain},   {"a.txt.pdf", pdf},
      {"page.xml", pdf},      {"x.Md", plain},
      {"trailing.", nullptr}, {"no.such", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(registry.find_parser(c.path), c.want) << c.path;

  // A later parser for an extension wins the map; an extension outside it (here one
  // that is not UTF-8) falls back to can_parse in registration order.
  auto first = std::make_shared<NamedParser>("first", std::vector<std::string>{"dup"});
  auto second = std::make_shared<NamedParser>("second", std::vector<std::string>{"dup"});
  // A lone 0xE9 byte at the end is "é" in Latin-1 but an unfinished sequence in UTF-8.
  auto latin = std::make_shared<NamedParser>("latin", std::vector<std::string>{"caf\xe9"});
  auto order = DocumentParserRegistry::empty();
  order.register_parser(first);
  order.register_parser(second);
  order.register_parser(latin);
  EXPECT_EQ(order.find_parser("a.DUP"), second);
  // The first parser would still accept this path, so it lost to the map entry and not for want of
  // a match.
  EXPECT_EQ(first->can_parse("a.DUP"), true);
  // Not UTF-8: the map is skipped and no can_parse accepts it either.
  EXPECT_EQ(order.find_parser("a.caf\xe9"), nullptr);

  // Claims no extension yet accepts any path, so the registry can reach it only through the
  // can_parse fallback.
  class Anything final : public DocumentParser {
   public:
    explicit Anything(std::string n) : n_(std::move(n)) {}
    std::string name() const override { return n_; }
    std::vector<std::string> supported_extensions() const override { return {}; }
    uint64_t max_file_size() const override { return 10; }
    bool can_parse(const std::filesystem::path&) const override { return true; }
    std::string parse_file(const DocumentFile&) const override { return n_; }

   private:
    std::string n_;
  };
  auto any1 = std::make_shared<Anything>("any1");
  auto any2 = std::make_shared<Anything>("any2");
  auto fallback = DocumentParserRegistry::empty();
  fallback.register_parser(any1);
  fallback.register_parser(any2);
  fallback.register_parser(std::make_shared<NamedParser>("later", std::vector<std::string>{"txt"}));
  EXPECT_EQ(fallback.find_parser("a.caf\xe9"), any1);
  EXPECT_EQ(fallback.find_parser("Makefile"), any1);
  // The map is consulted before any can_parse, so a parser registered last for txt still beats the
  // two catch-alls registered ahead of it.
  EXPECT_EQ(fallback.find_parser("a.txt")->name(), "later");
}

TEST(DocumentParserRegistryTest, SizeLimitAndFailuresAreLoggedNotThrown) {
  TempDir dir;
  auto registry = DocumentParserRegistry::empty();
  // The limit is inclusive: the 4 bytes of "abcd" pass and the 5 bytes of "abcde" are skipped.
  registry.register_parser(std::make_shared<NamedParser>("small", std::vector<std::string>{"s"}, 4));
  registry.register_parser(std::make_shared<PlainTextParser>());
  auto at = dir.write("at.s", "abcd");
  auto over = dir.write("over.s", "abcde");
  // The bytes 0xFF and 0xFE never occur in valid UTF-8, so reading this file has to fail after its
  // valid start.
  auto bad = dir.write("bad.txt", "ok \xff\xfe");
  dir.write("data/real.txt", "linked");
  std::filesystem::create_directory_symlink(dir / "data", dir / "link");

  log::LogCapture logs;
  auto doc = registry.parse_file_document(at);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->blocks.at(0).text, "small:abcd");
  EXPECT_FALSE(registry.parse_file_document(over));
  // Too large a file is logged at Debug as a skip, whereas a parser that fails is logged at Warn.
  EXPECT_TRUE(logs.contains(log::Level::Debug,
                            fmt::format("Skipping {} (5): exceeds parser 'small' limit of 4 bytes", over.string())));
  // Calling the parser directly reads a file of any size.
  EXPECT_EQ(registry.find_parser(over)->parse(over), "small:abcde");

  EXPECT_FALSE(registry.parse_file_document(bad));
  EXPECT_TRUE(logs.contains(log::Level::Warn, fmt::format("Parser 'plain-text' failed on {}: plain-text parser: "
                                                          "failed to read {}: stream did not contain valid UTF-8",
                                                          bad.string(), bad.string())));
  auto missing = dir / "missing.txt";
  EXPECT_FALSE(registry.parse_file_document(missing));
  EXPECT_TRUE(logs.contains(log::Level::Warn, fmt::format("Parser 'plain-text' failed on {}: plain-text parser: "
                                                          "failed to read {}: No such file or directory",
                                                          missing.string(), missing.string())));
  // A directory is refused as a file, not read.
  std::filesystem::create_directory(dir / "folder.txt");
  EXPECT_FALSE(registry.parse_file_document(dir / "folder.txt"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "failed to read " + (dir / "folder.txt").string() + ": Is a directory"));
  // No parser: nothing, and no line.
  size_t before = logs.lines().size();
  EXPECT_FALSE(registry.parse_file_document(dir / "Makefile"));
  EXPECT_EQ(logs.lines().size(), before);

  // A link in the file's place is followed while it stays below the file's
  // directory, and refused when it leads out of it.
  auto outside = dir.write("outside.txt", "elsewhere");
  dir.write("data/sub/inner.txt", "inner");
  // This target is relative to the link's own directory and ends up in data/sub, still below data.
  // The two links that follow leave data, one by an absolute path and one through "..".
  std::filesystem::create_symlink("sub/inner.txt", dir / "data" / "near.txt");
  std::filesystem::create_symlink(outside, dir / "data" / "far.txt");
  std::filesystem::create_symlink("../outside.txt", dir / "data" / "up.txt");
  auto near = registry.parse_file_document(dir / "data" / "near.txt");
  ASSERT_TRUE(near);
  EXPECT_EQ(near->blocks.at(0).text, "inner");
  for (const char* name : {"far.txt", "up.txt"}) {
    auto path = dir / "data" / name;
    EXPECT_FALSE(registry.parse_file_document(path)) << name;
    // Checked only up to the colon, so the wording of the reason is left open.
    EXPECT_TRUE(logs.contains(log::Level::Warn, "failed to read " + path.string() + ": ")) << name;
  }

  // Directories on the way may be links; the file is read through them.
  auto linked = registry.parse_file_document(dir / "link" / "real.txt");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->blocks.at(0).text, "linked");
}

TEST(PlainTextParserTest, ReadsTextUnchangedAtTheOneMebibyteLimit) {
  TempDir dir;
  auto registry = DocumentParserRegistry::empty();
  registry.register_parser(std::make_shared<PlainTextParser>());
  std::string text(1048576, 'x');
  // Replaces six characters by six, so the size stays at exactly 1048576 bytes. The leading
  // spaces, CR LF and tab must come back untouched in the block.
  text.replace(0, 6, "  a\r\n\t");
  auto at = dir.write("at.log", text);
  auto doc = registry.parse_file_document(at);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->blocks.at(0).text, text);
  // One byte more, 1048577 in all, is enough for the registry to refuse the file.
  text.push_back('y');
  auto over = dir.write("over.log", text);
  EXPECT_FALSE(registry.parse_file_document(over));
  EXPECT_EQ(PlainTextParser().supported_extensions().size(), 50u);
  // An empty file is not a failure: it gives a document with one block, which merely does not
  // count as non-empty. Callers that want to know whether there is text must use the count, not
  // the presence of a document.
  auto empty = registry.parse_file_document(dir.write("empty.txt", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->blocks.size(), 1u);
  EXPECT_EQ(empty->non_empty_block_count(), 0u);
}

}  // namespace
}  // namespace uruz
