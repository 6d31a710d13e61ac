/*
 * Checks the e-mail reader at three depths: how a raw string splits into headers, a decoded body
 * and sub-parts, which text is picked from a tree of parts, and which blocks DefaultParser gives
 * for an .eml file. The file tests start from messages that a Python script writes. They are
 * parsed as they are or read into a string, edited, and written to a temporary directory under a
 * new name. The expected texts below have to agree with what that script writes, so the two change
 * together.
 */
#include "default_parser/email_reader.hpp"

#include <gtest/gtest.h>

#include "default_parser/default_parser.hpp"
#include "default_parser/doc_fixtures.hpp"
#include "document_parser/document_parser.hpp"
#include "support/temp_dir.hpp"

namespace uruz {
namespace {

const std::string kPlain = "Dear crew,\n\nthe east gate stays closed at night.\nThe caf\u00e9 opens at six.";
// The header block's lines after the subject, in the order the reader gives them.
const std::string kHeaders =
    "From: Dock Office <office@harbour.example>\nTo: crew@harbour.example\nDate: Tue, 01 Dec 2026 08:00:00 +0000";

std::string fixture(const std::string& name) {
  return DocumentFile::open(testing::markup_docs_dir() / name).read_all();
}

// ASSERT_NE leaves only this helper, so the calling test runs on with the text unedited. The
// failure is still recorded, so a changed fixture can't turn an edit into a silent no-op.
void replace_once(std::string& text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// The first boundary in the message, which has to be written in quotes; 10 is the length of
// `boundary="`.
std::string boundary_of(const std::string& message) {
  auto at = message.find("boundary=\"") + 10;
  return message.substr(at, message.find('"', at) - at);
}

TEST(ParseEmailPartTest, HeadersAndWhereTheyEnd) {
  // Names are stored in lower case and looked up in any case. The second x-a replaces the first,
  // and its value is trimmed to "2".
  auto part = parse_email_part("content-type: text/html\nX-A: 1\nx-a:  2 \n\n<p>x</p>");
  EXPECT_EQ(part.content_type, "text/html");
  ASSERT_NE(part.header("Content-Type"), nullptr);
  EXPECT_EQ(part.headers,
            (std::vector<std::pair<std::string, std::string>>{{"content-type", "text/html"}, {"x-a", "2"}}));

  // A folded line is trimmed and joined to the value before it by one space. A line without a
  // colon is dropped together with its continuation, so " continued" doesn't end up in the
  // subject. An empty name is kept as a header, which makes two.
  part = parse_email_part("Subject: one\n two \n\tthree\nno colon here\n continued\n: empty name\n\nbody");
  EXPECT_EQ(*part.header("subject"), "one two three");
  EXPECT_EQ(*part.header(""), "empty name");
  EXPECT_EQ(part.headers.size(), 2u);
  EXPECT_EQ(part.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(part.body, "body");

  // The CRLF pair counts first, wherever it is: here the bare blank line is
  // inside the header section.
  part = parse_email_part("Subject: s\n\nbody line\r\n\r\nrest");
  // "body line" falls inside the header section and has no colon, so it is dropped and one header
  // is left.
  EXPECT_EQ(*part.header("Subject"), "s");
  EXPECT_EQ(part.headers.size(), 1u);
  EXPECT_EQ(part.body, "rest");

  part = parse_email_part("Subject: no blank line");
  EXPECT_TRUE(part.headers.empty());
  EXPECT_EQ(part.body, "Subject: no blank line");
}

TEST(ParseEmailPartTest, TransferEncodings) {
  struct Case {
    std::string encoding, body, want;
  };
  // A bad quoted-printable escape stays as written, while a decoded byte that is not UTF-8 becomes
  // U+FFFD. Base64 is all or nothing: line breaks are skipped, but any other fault, or a result
  // that is not UTF-8, leaves the encoded text as the body, trimmed. In "w6l=" the last digit is
  // 37, binary 100101, whose low two bits should be zero before a single "=".
  std::vector<Case> cases = {
      {"quoted-printable", "soft=\nbreak and=\r\nCRLF", "softbreak andCRLF"},
      {"Quoted-Printable", "caf=C3=A9 caf=c3=a9", "caf\u00e9 caf\u00e9"},
      {"quoted-printable", "a=zz b=3 c_d =", "a=zz b=3 c_d ="},
      {"quoted-printable", "bad =FF byte", "bad \ufffd byte"},
      {"base64", "Y2Fm\nw6k=\n", "caf\u00e9"},
      {"BASE64", "  Y2Fmw6k=", "Y2Fmw6k="},  // a space is no base64 digit
      {"base64", "not base64!", "not base64!"},
      {"base64", "Y2Fmw6k", "Y2Fmw6k"},    // no padding
      {"base64", "Y2Fmw6l=", "Y2Fmw6l="},  // stray bits
      {"base64", "/w==", "/w=="},          // decodes, but not to UTF-8
      {"7bit", "  as =41 it is \n", "as =41 it is"},
  };
  for (const auto& c : cases) {
    auto part = parse_email_part("Content-Transfer-Encoding: " + c.encoding + "\n\n" + c.body);
    EXPECT_EQ(part.body, c.want) << c.encoding << ": " << c.body;
  }
}

TEST(ParseEmailPartTest, MultipartBoundaries) {
  const std::string parts = "preamble\n--b\n\nfirst\n--b\nContent-Type: text/html\n\n<p>second</p>\n";
  struct Case {
    std::string content_type, body;
    std::vector<std::string> want;  // the bodies of the sub-parts
  };
  // The boundary parameter decides whether a body is split, so even text/plain with one gives
  // sub-parts. Nothing after the closing line is read, and two delimiters in a row give no empty
  // part between them.
  std::vector<Case> cases = {
      {"multipart/mixed; boundary=b", parts + "--b--\nepilogue\n--b\n\nlate\n", {"first", "<p>second</p>"}},
      {"multipart/mixed; boundary=b", parts, {"first"}},  // never closed: the last part goes
      {"multipart/alternative; charset=x;  BOUNDARY = \"b\" ", parts + "--b--", {"first", "<p>second</p>"}},
      {"text/plain; boundary=b", parts + "--b--", {"first", "<p>second</p>"}},
      {"multipart/mixed; format; boundary=b", parts + "--b--", {}},  // the search ends at "format"
      {"multipart/mixed; boundary=b", "--b\n--b\n\nonly\n--b--", {"only"}},
  };
  for (const auto& c : cases) {
    auto part = parse_email_part("Content-Type: " + c.content_type + "\r\n\r\n" + c.body);
    std::vector<std::string> bodies;
    for (const auto& sub : part.parts) bodies.push_back(sub.body);
    EXPECT_EQ(bodies, c.want) << c.content_type;
    // Once a body is split, its text lives in the sub-parts alone.
    if (!c.want.empty()) EXPECT_EQ(part.body, "");
  }
}

TEST(ParseEmailPartTest, NestsAreReadSixtyFourLevelsDown) {
  // Builds `depth` multiparts, each holding the next, with a text part innermost. Each level has
  // its own boundary, and they are closed from the inside out.
  auto nest = [](int depth) {
    std::string message;
    for (int i = 0; i < depth; ++i)
      message += fmt::format("Content-Type: multipart/mixed; boundary=b{}\n\n--b{}\n", i, i);
    message += "Content-Type: text/plain\n\ndeep text\n";
    for (int i = depth - 1; i >= 0; --i) message += fmt::format("--b{}--\n", i);
    return message;
  };
  // The text under 64 multiparts is found; one more level and it is left out without an error.
  EXPECT_EQ(collect_best_mail_body(parse_email_part(nest(64))), "deep text");
  EXPECT_EQ(collect_best_mail_body(parse_email_part(nest(65))), "");
  // Read level by level without a bound, this nest would overflow the stack.
  EXPECT_EQ(collect_best_mail_body(parse_email_part(nest(100000))), "");
}

TEST(EmailReaderTest, MessagesWrittenByPythonsEmailPackage) {
  const std::string html_text = "Notice\n\nThe east gate stays closed at night.\n\n- North shed\n- South shed";
  struct Case {
    std::string file, kind, body;
  };
  std::vector<Case> cases = {
      {"plain.eml", "plain", kPlain},           {"quoted.eml", "quoted", kPlain},
      {"base64.eml", "base64", kPlain},         {"alternative.eml", "alternative", kPlain},
      {"html.eml", "html", html_text},          {"nested.eml", "nested", kPlain},
      {"attachment.eml", "attachment", kPlain},
  };
  DefaultParser parser(DefaultParserConfig{});
  for (const auto& c : cases) {
    auto doc = parser.parse_document(testing::markup_docs_dir() / c.file);
    EXPECT_EQ(doc.title, c.file);
    // Stops the test before blocks[0] and blocks[1] are read from a shorter list.
    ASSERT_EQ(doc.blocks.size(), 2u) << c.file;
    EXPECT_EQ(doc.blocks[0],
              (DocumentBlock{.kind = DocumentBlockKind::EmailHeader,
                             .text = "Subject: Gate notice (" + c.kind + ")\n" + kHeaders,
                             .label = "headers",
                             .location = DocumentLocation{.source = "message", .page = std::nullopt, .ordinal = 1}}))
        << c.file;
    EXPECT_EQ(doc.blocks[1],
              (DocumentBlock{.kind = DocumentBlockKind::Paragraph,
                             .text = c.body,
                             .label = "body",
                             .location = DocumentLocation{.source = "message", .page = std::nullopt, .ordinal = 2}}))
        << c.file << ": " << doc.blocks[1].text;
  }
}

TEST(EmailReaderTest, EditedMessages) {
  testing::TempDir dir;
  DefaultParser parser(DefaultParserConfig{});
  // Gives the block texts in order. A message without any text makes the parser throw, so such
  // messages go through parse_error instead.
  auto texts = [&](const std::string& name, const std::string& message) {
    std::vector<std::string> out;
    for (const auto& block : parser.parse_document(dir.write(name, message)).blocks) out.push_back(block.text);
    return out;
  };

  std::string lower = fixture("html.eml");
  replace_once(lower, "Content-Type: text/html", "content-type: text/html");
  EXPECT_EQ(texts("lower.eml", lower), texts("html.eml", fixture("html.eml")));

  // Swaps the names of Subject and Date, parking one under Cc so that two lines never share a
  // name. The subject still comes out first, so the order is the reader's and not the message's.
  // The missing From and the renamed To leave no line.
  std::string two = fixture("plain.eml");
  replace_once(two, "From: Dock Office <office@harbour.example>\n", "");
  replace_once(two, "To: crew@harbour.example\n", "X-To: crew@harbour.example\n");
  replace_once(two, "Date: ", "Cc: ");
  replace_once(two, "Subject: ", "Date: ");
  replace_once(two, "Cc: ", "Subject: ");
  EXPECT_EQ(texts("two.eml", two).at(0), "Subject: Tue, 01 Dec 2026 08:00:00 +0000\nDate: Gate notice (plain)");

  std::string headers_only = fixture("plain.eml");
  // Keeps the blank line, without which the whole text would count as body.
  headers_only.resize(headers_only.find("\n\n") + 2);
  EXPECT_EQ(texts("headers.eml", headers_only), std::vector{"Subject: Gate notice (plain)\n" + kHeaders});

  // The text part comes last; without the closing line it is lost.
  std::string unclosed = fixture("attachment.eml");
  replace_once(unclosed, "--" + boundary_of(unclosed) + "--", "");
  EXPECT_EQ(texts("unclosed.eml", unclosed), std::vector{"Subject: Gate notice (attachment)\n" + kHeaders});

  auto body_only = parser.parse_document(dir.write("body.eml", "X-Mailer: m\n\nhello"));
  ASSERT_EQ(body_only.blocks.size(), 1u);
  // The body keeps ordinal 2 even when no header block comes before it.
  EXPECT_EQ(body_only.blocks[0].location->ordinal, 2u);

  EXPECT_EQ(texts("image.eml", "Subject: s\nContent-Type: image/png\n\nnot text"),
            std::vector<std::string>{"Subject: s"});

  for (auto [name, message] : {std::pair{"nothing.eml", "X-Mailer: m\n\n  \n"}, std::pair{"empty.eml", ""}}) {
    auto path = dir.write(name, message);
    EXPECT_EQ(testing::parse_error(parser, path), "no extractable text found in " + path.string());
  }
  // A lone 0xE9 byte in the raw file refuses the whole message, unlike a bad byte that comes out
  // of quoted-printable, which is replaced.
  auto latin = dir.write("latin.eml", "Subject: caf\xe9\n\nx");
  EXPECT_EQ(testing::parse_error(parser, latin),
            "failed to read EML file " + latin.string() + ": stream did not contain valid UTF-8");
}

TEST(CollectBestMailBodyTest, FirstTextDepthFirstThenByType) {
  struct Case {
    std::string message, want;
  };
  // In the first case the blank plain part is passed over, and the HTML beside it wins over the
  // plain text that follows in the outer multipart. An empty content type is read as text, and a
  // PDF gives nothing.
  std::vector<Case> cases = {
      {"Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: multipart/alternative; boundary=i\n\n"
       "--i\nContent-Type: text/plain\n\n  \n--i\nContent-Type: text/html\n\n<p>deep html</p>\n--i--\n"
       "--o\n\nlater plain\n--o--",
       "deep html"},
      {"Content-Type: TEXT/HTML\n\n<ul><li>a</li></ul>", "- a"},
      {"Content-Type: text/csv\n\n a,b \n", "a,b"},
      {"Content-Type: \n\n  anything  ", "anything"},
      {"Content-Type: application/pdf\n\n%PDF", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(collect_best_mail_body(parse_email_part(c.message)), c.want) << c.message;
}

}  // namespace
}  // namespace uruz
