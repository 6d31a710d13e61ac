/*
 * Checks the default document parser from its text helpers up to the registries that pick a parser
 * for a path. Text is normalised, split into blocks and marked as headings; markup is first
 * reduced to text. A PDF is read by a separate helper process under memory and CPU limits, and an
 * OCR provider is asked only when OCR is enabled and the text found looks poor. The PDF samples
 * are made by a script, FakeOcr plays the provider, and the process tests rely on Linux's /proc
 * and on signals.
 */
#include "default_parser/default_parser.hpp"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "default_parser/doc_fixtures.hpp"
#include "default_parser/pdf_text.hpp"
#include "default_parser/text_blocks.hpp"
#include "default_parser/xml_text.hpp"
#include "log.hpp"
#include "process/helper_program.hpp"
#include "process/process.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/temp_dir.hpp"
#include "tools/builtin/process_probe.hpp"

namespace uruz {
namespace {

using testing::parse_error;
using testing::TempDir;

// The PDF files fpdf2 writes once for the whole run: text.pdf (three pages, a
// heading line first), image.pdf (one page holding only a picture) and locked.pdf
// (a user password).
std::filesystem::path pdf_dir() { return testing::made_docs_dir("make_pdfs.py"); }

// nested.pdf, a few KB for which a reader that holds every saved graphics state
// needs about 1 GB, and spin.pdf, seconds of work in little memory.
std::filesystem::path hostile_dir() { return testing::made_docs_dir("make_pdfs.py", "--hostile"); }

// Answers as told and counts its calls.
class FakeOcr final : public DocumentOcrProvider {
 public:
  // The four ways a provider can end: an exception, no answer, an answer of white space alone, and
  // real text. The real text is padded with spaces so that trimming shows in the result.
  enum class Answer { Fail, Nothing, Blank, Text };
  explicit FakeOcr(Answer answer) : answer_(answer) {}
  std::string name() const override { return "fake-ocr"; }
  std::optional<std::string> ocr_pdf(const std::filesystem::path&,
                                     const DefaultParserOcrConfig& config) const override {
    ++calls;
    seen_model = config.model;
    switch (answer_) {
      case Answer::Fail: throw std::runtime_error("scanner offline");
      case Answer::Nothing: return std::nullopt;
      case Answer::Blank: return " \n\t ";
      case Answer::Text: return "  Recognised words.\n\nSecond part  ";
    }
    return std::nullopt;
  }
  mutable int calls = 0;
  mutable std::optional<std::string> seen_model;

 private:
  Answer answer_;
};

// Passing false keeps the OCR section but disables it, which is a different case from a config
// without the section. The model name is there to show that the settings reach the provider.
DefaultParserConfig with_ocr(bool enabled) {
  return DefaultParserConfig{.ocr = DefaultParserOcrConfig{.enabled = enabled, .model = "vision"}};
}

TEST(NormalizeTextTest, LinesWordsAndBlankRuns) {
  struct Case {
    std::string in, want;
  };
  // Runs of spaces, tabs and Unicode spaces such as U+00A0 and U+3000 become one space, lines are
  // trimmed, and several empty lines shrink to one. Empty lines at either end vanish, so the
  // fourth row is left with just `x`.
  std::vector<Case> cases = {
      {"one\n\n\n\ntwo", "one\n\ntwo"},
      {"one\ntwo", "one\ntwo"},
      {"  a \t  b   c  \r\nd\r", "a b c\nd"},
      {"\n \n\t\nx\n\n", "x"},
      {"a\r\n\r\nb", "a\n\nb"},
      {"a\u00a0\u3000b\n\u2003\nc", "a b\n\nc"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_text(c.in), c.want) << c.in;
}

TEST(LooksLikeHeadingTest, ShortUnpunctuatedLinesAndHashes) {
  struct Case {
    std::string text;
    bool want;
  };
  // A heading has at most two lines and 80 characters, a first line that is not blank, and no
  // closing `:`, `!` or full stop; a leading `#` overrides the punctuation rule. The `é` row is 80
  // characters but 81 bytes, so counting bytes would refuse it.
  std::vector<Case> cases = {
      {"Title", true},
      {"one\ntwo\nthree", false},
      {"Contents:", false},
      {"# A full sentence.", true},
      {std::string(80, 'x'), true},
      {std::string(81, 'x'), false},
      {std::string(79, 'x') + "\u00e9", true},  // characters, not bytes
      {"Done!", false},
      {"two\nlines", true},
      {"  \nsecond", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_heading(c.text), c.want) << c.text;
}

TEST(TextBlocksTest, ParagraphsSplitAtEmptyLines) {
  // The kind passed in is only for blocks that do not look like a heading: `Overview` becomes a
  // Heading although Section was asked for, and the sentence with its full stop stays a Section.
  auto blocks = text_blocks("Overview\n\n  The   tool reads files.  \n\n\n", DocumentBlockKind::Section);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].kind, DocumentBlockKind::Heading);
  EXPECT_EQ(blocks[0].text, "Overview");
  EXPECT_EQ(blocks[1].kind, DocumentBlockKind::Section);
  EXPECT_EQ(blocks[1].text, "The tool reads files.");
  EXPECT_FALSE(blocks[1].label || blocks[1].location);
  EXPECT_TRUE(text_blocks(" \n\n \t", DocumentBlockKind::Paragraph).empty());
}

TEST(XmlTextTest, BlockElementsEndLinesInlineOnesShareThem) {
  struct Case {
    std::string xml, want;
  };
  // The end of a block element breaks the line but its start does not, so `lead<p>para</p>` stays
  // on one line; inline elements are joined by a space. A namespace prefix is ignored, `w:p`
  // acting like `p`, and the text of comments and CDATA sections is kept.
  std::vector<Case> cases = {
      {"<r><p>one</p><p>two</p></r>", "one\ntwo"},
      {"<r><b>one</b><i>two</i></r>", "one two"},
      {"<r>lead<!-- note --><p>para</p>tail</r>", "lead note para\ntail"},
      {"<w:document xmlns:w='urn:w'><w:p>one</w:p><w:p>two</w:p></w:document>", "one\ntwo"},
      {"<r><p>&lt;a&gt; &amp; &#233;&#x4E2D;</p><![CDATA[<raw>]]></r>", "<a> & \u00e9\u4e2d\n<raw>"},
      // Only the first child text speaks for its element; a block's text is never
      // glued to the word before it.
      {"<r><p><b>bold</b> after</p><p>x</p></r>", "bold after x"},
      {"<r>lead<p>para</p></r>", "lead para"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_xml_text(c.xml), c.want) << c.xml;

  EXPECT_TRUE(needs_newline("sheetData"));
  EXPECT_FALSE(needs_newline("span"));
}

TEST(XmlTextTest, RefusesWhatIsNotStrictXml) {
  TempDir dir;
  // The file exists and holds a known phrase, so if the entity were resolved its text could turn
  // up in the cause, which is checked below.
  auto secret = dir.write("secret.txt", "do not read");
  struct Case {
    std::string xml, cause;
  };
  std::vector<Case> cases = {
      {"<?xml version='1.0'?><!DOCTYPE r [<!ENTITY e SYSTEM 'file://" + secret.string() + "'>]><r>&e;</r>",
       "document type declarations are not allowed"},
      {"<!DOCTYPE r><r/>", "document type declarations are not allowed"},
      {"<r>&undefined;</r>", "undefined entity"},
      {"<a/><b/>", "junk after document element"},
      {"<r><p></r>", "mismatched tag"},
      {"", "no element found"},
  };
  for (const auto& c : cases) {
    try {
      extract_xml_text(c.xml);
      ADD_FAILURE() << "accepted " << c.xml;
    } catch (const DocumentParseError& e) {
      // what() is the same fixed sentence for each fault; the detail that tells them apart is in
      // cause().
      EXPECT_STREQ(e.what(), "failed to parse XML") << c.xml;
      EXPECT_NE(e.cause().find(c.cause), std::string::npos) << c.xml << ": " << e.cause();
      EXPECT_EQ(e.cause().find("do not read"), std::string::npos);
    }
  }
}

// A walk that called itself for each element would need 100000 nested calls here. A level takes 7
// bytes, 3 to open and 4 to close, so reserving 8 covers the whole text and `deep` without growing
// the string.
TEST(XmlTextTest, DeepNestingIsWalkedWithoutRecursion) {
  constexpr int kDepth = 100000;
  std::string xml;
  xml.reserve(size_t{kDepth} * 8);
  for (int i = 0; i < kDepth; ++i) xml += "<d>";
  xml += "deep";
  for (int i = 0; i < kDepth; ++i) xml += "</d>";
  EXPECT_EQ(extract_xml_text(xml), "deep");
}

TEST(DefaultParserTest, DispatchByExtension) {
  TempDir dir;
  DefaultParser parser(DefaultParserConfig{});
  EXPECT_EQ(parser.supported_extensions().size(), 15u);
  // The setting counts units of 1048576 bytes, so the default 50 gives 52428800.
  EXPECT_EQ(parser.max_file_size(), 50u * 1048576);
  EXPECT_EQ(DefaultParser(DefaultParserConfig{.max_file_size_mb = 3}).max_file_size(), 3u * 1048576);
  // Both spellings reach the PDF reader, which finds no text in this one.
  for (const char* name : {"broken.PDF", "broken.Pdf"}) {
    auto path = dir.write(name, "%PDF-1.4 not really");
    EXPECT_EQ(parse_error(parser, path), "no extractable text found in " + path.string()) << name;
  }
  // Each markup, RTF and e-mail spelling reaches its reader.
  for (const char* name : {"a.html", "a.HTM", "a.xhtml", "a.Xml", "a.rtf", "a.EML"}) {
    auto path = dir.write(name, "<r><p>x</p></r>");
    auto doc = parser.parse_document(path);
    EXPECT_EQ(doc.title, name);
    // The text is neither RTF nor an e-mail with headers, so those readers return it with its
    // tags, while the HTML and XML readers give only `x`. The difference shows which kind of
    // reader was reached.
    EXPECT_EQ(doc.blocks.at(0).text, std::string_view(name).ends_with("EML") || std::string_view(name).ends_with("rtf")
                                         ? "<r><p>x</p></r>"
                                         : "x")
        << name;
  }
  // Each ZIP-based spelling reaches a reader that opens the archive.
  for (const char* name : {"a.DOCX", "a.xlsx", "a.Xlsm", "a.pptx", "a.odt", "a.ODS", "a.odp", "a.Epub"}) {
    auto path = dir.write(name, "<r>x</r>");
    EXPECT_EQ(parse_error(parser, path), "failed to read zip container " + path.string() + ": Not a zip archive")
        << name;
  }
  // Other extensions, or none, are refused.
  for (const char* name : {"notes", "a.txt", "a.caf\xe9"}) {
    // The last name ends in a lone byte 0xE9, which is not valid UTF-8; it has to be refused like
    // any unknown extension.
    auto path = dir.write(name, "<r>x</r>");
    EXPECT_EQ(parse_error(parser, path), "unsupported extension for default parser") << name;
  }
}

TEST(DefaultParserTest, RegistriesWithAndWithoutTheDefaultParser) {
  TempDir dir;
  auto xml = dir.write("page.xml", "<r>x</r>");
  auto html = dir.write("page.html", "<p>x</p>");
  auto htm = dir.write("page.htm", "<p>x</p>");
  auto pdf = dir.write("a.pdf", "%PDF");

  // The standard registry holds two parsers, and the default one is found for markup and PDF
  // alike. With it disabled one parser remains, which returns markup as a Raw block with its tags
  // and does not take PDF files.
  auto standard = DocumentParserRegistry::standard();
  ASSERT_EQ(standard.parsers().size(), 2u);
  for (const auto& path : {xml, html, htm, pdf}) EXPECT_EQ(standard.find_parser(path)->name(), "default-parser");

  auto disabled = DocumentParserRegistry::new_with_default_parser_config(DefaultParserConfig{.enabled = false});
  ASSERT_EQ(disabled.parsers().size(), 1u);
  EXPECT_EQ(disabled.find_parser(pdf), nullptr);
  for (const auto& path : {xml, html, htm}) {
    auto doc = disabled.parse_file_document(path);
    ASSERT_TRUE(doc) << path;
    EXPECT_EQ(doc->blocks.at(0).kind, DocumentBlockKind::Raw);
    EXPECT_EQ(doc->blocks.at(0).text, path == xml ? "<r>x</r>" : "<p>x</p>");
  }

  auto ocr = std::make_shared<FakeOcr>(FakeOcr::Answer::Text);
  auto with_provider = DocumentParserRegistry::new_with_default_parser(with_ocr(true), ocr);
  // get() yields a pointer that owns nothing, so the registry has to outlive its use. The cast
  // shows which class was found and gives access to its config.
  auto* parser = dynamic_cast<const DefaultParser*>(with_provider.find_parser(pdf).get());
  ASSERT_NE(parser, nullptr);
  EXPECT_EQ(parser->config().ocr->model, "vision");
}

TEST(DefaultParserTest, OcrIsAskedOnlyWhenTheTextLooksPoor) {
  // 20 words, 80 characters, 36 letters: 36/80 is exactly the threshold in 32 bits.
  std::string threshold;
  for (int i = 0; i < 16; ++i) threshold += "ab. ";
  threshold += "a.. a.. a.. a...";
  ASSERT_EQ(threshold.size(), 80u);
  // 36 letters in 79 characters is about 0.456, above the wanted share, so this text is refused
  // for its length alone.
  std::string shorter = threshold.substr(0, 79);  // one dot less
  std::string words;                              // 20 words, 79 characters, all letters but the spaces
  // 20 words of 3 letters and 19 spaces make 79 characters; one more letter gives 80 and the text
  // passes.
  for (int i = 0; i < 20; ++i) words += i ? " abc" : "abc";
  ASSERT_EQ(words.size(), 79u);
  struct Case {
    std::string text;
    bool good;
  };
  std::vector<Case> cases = {
      {threshold, true},   {shorter, false}, {"  \n" + threshold + "\n\n", true},  // counted on the trimmed text
      {words + "d", true}, {words, false},   {std::string(200, 'x'), false},       // one word
      {"", false},         {"   \n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pdf_text_looks_good(c.text), c.good) << '"' << c.text << '"';
}

TEST(PdfReaderTest, TextPdfBlocksCarryTheFileNameAndOrdinals) {
  auto path = pdf_dir() / "text.pdf";
  DefaultParser parser(DefaultParserConfig{});
  auto doc = parser.parse_document(path);
  EXPECT_EQ(doc.title, "text.pdf");
  ASSERT_GE(doc.blocks.size(), 4u);
  EXPECT_EQ(doc.blocks[0].kind, DocumentBlockKind::Heading);
  EXPECT_EQ(doc.blocks[0].text, "Harbour Report");
  // Ordinals start at 1 and run on through the whole document, across pages, and the source is the
  // bare file name, not the path.
  for (size_t i = 0; i < doc.blocks.size(); ++i) {
    EXPECT_EQ(doc.blocks[i].location, (DocumentLocation{.source = "text.pdf", .ordinal = i + 1})) << i;
  }
  // Every page, in order.
  std::string text = doc.to_text();
  auto p1 = text.find("Page 1 paragraph 1.");
  auto p3 = text.find("Page 3 paragraph 3.");
  // npos is the largest size_t, so a missing p3 would satisfy the last comparison below; it has to
  // be ruled out first.
  ASSERT_NE(p1, std::string::npos);
  ASSERT_NE(p3, std::string::npos);
  EXPECT_LT(p1, text.find("Page 2 paragraph 1."));
  EXPECT_LT(text.find("Page 2 paragraph 1."), p3);
  EXPECT_EQ(parser.parse(path), text);
  // Through a registry as well.
  auto registry = DocumentParserRegistry::standard();
  EXPECT_EQ(registry.parse_file_document(path), doc);
}

TEST(PdfReaderTest, NoTextWithoutOcrAndPasswordsAreNotGuessed) {
  // The capture has to exist before the files are parsed. A PDF with a password and one without
  // text end in the same message, whether the OCR section is absent or disabled.
  log::LogCapture logs;
  for (const char* name : {"image.pdf", "locked.pdf"}) {
    auto path = pdf_dir() / name;
    for (const auto& config : {DefaultParserConfig{}, with_ocr(false)})
      EXPECT_EQ(parse_error(DefaultParser(config), path), "no extractable text found in " + path.string()) << name;
  }
  // The library's complaints about the files stay out of the log.
  EXPECT_TRUE(logs.texts(log::Level::Warn).empty());
}

TEST(PdfReaderTest, AFileThatOutgrowsTheMemoryLimitIsCut) {
  auto path = hostile_dir() / "nested.pdf";
  EXPECT_EQ(parse_error(DefaultParser(DefaultParserConfig{}), path), kPdfLimitText);
  // A cut parse is no poor text layer: the provider is not asked.
  auto ocr = std::make_shared<FakeOcr>(FakeOcr::Answer::Text);
  EXPECT_EQ(parse_error(DefaultParser(with_ocr(true), ocr), path), kPdfLimitText);
  EXPECT_EQ(ocr->calls, 0);
}

TEST(PdfReaderTest, ThePdfHelperStopsAtItsCpuLimit) {
  auto file = DocumentFile::open(hostile_dir() / "spin.pdf");
  // The helper is started directly, without the parser, so that the test can choose a CPU limit
  // that spin.pdf exceeds. The first argument is the memory limit, raised by the size of the file,
  // and the second is the CPU limit.
  ProcessSpec launch{helper_program(kPdfTextHelper).string(), {std::to_string(kPdfMemoryBytes + file.size()), "1"}};
  // The helper gets the document as its standard input, so `file` has to stay open until the child
  // is spawned.
  launch.stdin_fd = file.fd();
  auto run = [&]() -> asio::awaitable<CollectedOutput> {
    auto child = ChildProcess::spawn(co_await asio::this_coro::executor, launch);
    co_return co_await collect_output(*child, kPdfTextCap);
  };
  auto task = asio::co_spawn(runtime::Runtime::get().task_executor(), run(), asio::use_awaitable);
  CollectedOutput got = runtime::block_on(std::move(task));
  // SIGXCPU is the signal the kernel sends when a process passes its CPU time limit, which tells
  // this end from a normal exit or a kill for another cause.
  EXPECT_TRUE(WIFSIGNALED(got.wait_status) && WTERMSIG(got.wait_status) == SIGXCPU) << got.wait_status;
}

// A running PDF text helper that is a child of this process, or 0.
pid_t pdf_helper_child() {
  DIR* proc = ::opendir("/proc");
  pid_t found = 0;
  while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this call; the error code turns that into a skip
    // instead of an exception.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + pid + "/exe", ec);
    if (ec || exe.filename() != kPdfTextHelper) continue;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text;
    std::getline(stat, text);
    // The stat line reads `pid (name) state parent ...`, and the name may itself hold spaces or
    // brackets, so the last `)` is the fixed point. In `42 (x) S 7` it is at index 5, and index 5
    // + 4 is the 7, the parent's id.
    size_t close = text.rfind(')');
    if (close != std::string::npos && std::stoi(text.substr(close + 4)) == ::getpid()) found = std::stoi(pid);
  }
  if (proc) ::closedir(proc);
  return found;
}

TEST(PdfReaderTest, CancellingTheBlockingJobKillsTheHelper) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto parser = std::make_shared<DefaultParser>(DefaultParserConfig{});
  const auto path = hostile_dir() / "spin.pdf";
  pid_t helper = 0;
  auto race = [&]() -> asio::awaitable<size_t> {
    // The job runs on another thread, so it holds its own copies of the parser pointer and the
    // path.
    auto job = [parser, path] { return parser->parse_document(path).to_text(); };
    auto parse = runtime::spawn_blocking(std::move(job));
    // Cancels the parse once its helper runs; the parse ends the race first only
    // when there is no helper to find.
    auto watch = [&]() -> asio::awaitable<void> {
      while (!(helper = pdf_helper_child())) co_await runtime::sleep(std::chrono::milliseconds(20));
    };
    // The `||` operator cancels the other side once one finishes, and resumes when both have
    // ended. Index 1 therefore means that watch() found the helper first and the parse was
    // cancelled.
    auto raced = co_await (std::move(parse) || watch());
    co_return raced.index();
  };
  EXPECT_EQ(runtime::block_on(race()), 1u);
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(testing::becomes_gone(helper));
}

TEST(PdfReaderTest, OcrProviderAnswers) {
  auto image = pdf_dir() / "image.pdf";
  auto text = pdf_dir() / "text.pdf";
  using Answer = FakeOcr::Answer;
  const std::string none = "no extractable text found in " + image.string();
  struct Case {
    std::optional<Answer> answer;  // none: no provider
    std::string want;              // the document text, or the error
    log::Level level;
    std::string line;  // empty: no line at any level
  };
  // A provider that throws, gives nothing or gives only blanks leads to the usual error for a PDF
  // without text; only the log differs. Usable text is trimmed and follows the file name as title.
  std::vector<Case> cases = {
      {Answer::Fail, none, log::Level::Warn,
       "DefaultParser OCR provider 'fake-ocr' failed on " + image.string() + ": scanner offline"},
      {Answer::Nothing, none, log::Level::Info, ""},
      {Answer::Blank, none, log::Level::Info, ""},
      {Answer::Text, "image.pdf\n\nRecognised words.\n\nSecond part", log::Level::Info,
       "DefaultParser used OCR provider 'fake-ocr' for " + image.string()},
      {std::nullopt, none, log::Level::Debug,
       "DefaultParser OCR enabled for " + image.string() + " but no OCR provider was configured"},
  };
  for (const auto& c : cases) {
    log::LogCapture logs;
    auto ocr = c.answer ? std::make_shared<FakeOcr>(*c.answer) : nullptr;
    DefaultParser parser(with_ocr(true), ocr);
    std::string got;
    try {
      got = parser.parse_document(image).to_text();
    } catch (const DocumentParseError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
    if (ocr) {
      // One call even after a failure: the provider is not tried again.
      EXPECT_EQ(ocr->calls, 1);
      EXPECT_EQ(ocr->seen_model, "vision");
    }
    for (auto level : {log::Level::Debug, log::Level::Info, log::Level::Warn}) {
      for (const auto& line : logs.texts(level)) {
        // A line that mentions DefaultParser is allowed only if it is this row's line at this
        // row's level; lines from other code are let through. The check after the loops then makes
        // sure that the expected line did appear.
        bool expected = !c.line.empty() && level == c.level && line.find(c.line) != std::string::npos;
        EXPECT_TRUE(expected || line.find("DefaultParser") == std::string::npos) << line;
      }
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(logs.contains(c.level, c.line)) << c.line;
    }
  }
  // A good text layer is kept; the provider is not asked, nor asked when OCR is off.
  for (bool enabled : {true, false}) {
    auto ocr = std::make_shared<FakeOcr>(Answer::Text);
    auto doc = DefaultParser(with_ocr(enabled), ocr).parse_document(text);
    EXPECT_EQ(doc.blocks.at(0).text, "Harbour Report");
    EXPECT_EQ(ocr->calls, 0);
  }
  auto ocr = std::make_shared<FakeOcr>(Answer::Text);
  EXPECT_EQ(parse_error(DefaultParser(with_ocr(false), ocr), image), none);
  EXPECT_EQ(ocr->calls, 0);
}

}  // namespace
}  // namespace uruz
