/*
 * Checks the HCL parser from both sides: texts it has to accept, texts it has to refuse, and what
 * it reports on refusal. Cases go through parse(), which returns a document tree or throws a
 * SyntaxError holding a message, line and column; those about names go through hcl_to_json(), so
 * that what was read can be compared as JSON. The tests share no state and are mostly driven by
 * tables, so a new case is normally one more row.
 */
#include "config/hcl_parser.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/hcl_json.hpp"
#include "config/hcl_lexer.hpp"

namespace uruz::hcl {
namespace {

// Only the absence of an exception is checked here, not the shape of the tree. An empty text and
// one of comments alone are valid documents, and `\r\n` ends a line just as `\n` does.
TEST(HclParser, AcceptsTheNativeSyntax) {
  const std::vector<std::string> documents = {
      "",
      "\n\n# only a comment\n// another\n/* block\ncomment */\n",
      "a = 1\n",
      "a = 1",  // no final newline
      "block \"label\" other_label {\n  x = 1\n}\n",
      "one_line { x = 1 }\n",
      "empty {}\n",
      "nested {\n  inner {\n    deeper \"l\" {\n    }\n  }\n}\n",
      "a = [\n  1,\n  2,\n]\n",
      "a = {\n  x = 1\n  y: 2,\n  \"z\" = 3\n}\n",
      "a = func(1, 2,\n  3)\n",
      "a = func(list...)\n",
      "a = provider::ns::func()\n",
      "a = x ? y : z\n",
      "a = (1 +\n 2)\n",
      "a = !b && c || d == e\n",
      "a = b.c[\"d\"][0].*.e[*].f\n",
      "a = [for i, v in list : v * 2 if i > 0]\n",
      "a = {\n  for k, v in map : k => v...\n}\n",
      "a = \"%{ for x in list }${x},%{ endfor }\"\n",
      "a = \"${ {a = 1}.a }\"\n",
      "a = \"${\"nested ${quoted}\"}\"\n",
      "a = <<-EOT\n  text ${x}\n  %{ if y }z%{ endif }\n  EOT\nb = 2\n",
      "dash-ed = 1\n",
      "a = 1 # trailing comment\n",
      "a = 1\r\nb = 2\r\n",
  };
  for (const auto& doc : documents) {
    EXPECT_NO_THROW(parse(doc)) << doc;
  }
}

// The body keeps attributes and blocks in two lists, so `second` is attributes[1] although a block
// stands before it in the text. A label is stored as bare text whether it was quoted or not:
// `"one" two` gives one and two.
TEST(HclParser, KeepsAttributesAndBlocksWithTheirLabels) {
  Document doc = parse("first = 1\nblock \"one\" two {\n  inner = true\n}\nsecond = \"s\"\n");
  ASSERT_EQ(doc.body.attributes.size(), 2u);
  EXPECT_EQ(doc.body.attributes[0].name, "first");
  EXPECT_EQ(doc.body.attributes[1].name, "second");
  ASSERT_EQ(doc.body.blocks.size(), 1u);
  EXPECT_EQ(doc.body.blocks[0].identifier, "block");
  EXPECT_EQ(doc.body.blocks[0].labels, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(doc.body.blocks[0].body.attributes[0].name, "inner");
}

// A row names only a piece of the message, so the wording around it and the position are left
// open. Several texts simply stop too early; there the message has to name the part that is still
// wanted.
TEST(HclParser, RejectsInvalidText) {
  struct Case {
    std::string text;
    std::string message;  // a part of the description
  };
  const std::vector<Case> cases = {
      {"a = ", "expected an expression"},
      {"a = 1 b = 2", "expected a newline"},
      {"a {", "expected `}`"},
      {"}", "unexpected `}`"},
      {"= 1", "expected an attribute or block"},
      {"a = \"unterminated", "unterminated string"},
      {"a = \"line\nbreak\"", "newline"},
      {"a = \"\\q\"", "invalid escape"},
      {"a = \"\\uD800\"", "invalid unicode escape"},
      {"a = [1, 2", "expected `,` or `]`"},
      {"a = { x }", "expected `=` or `:`"},
      {"a = f(x..., y)", "last argument"},
      {"a = x ? y", "`:` of a conditional"},
      {"a = <<EOT\nnever closed\n", "unterminated heredoc"},
      {"a = <<EOT\n${\nEOT\n", "invalid template in heredoc"},
      {"a = \"%{ if x }open\"", "not closed"},
      {"a = \"%{ endif }\"", "without an `if`"},
      {"block \"${x}\" {}\n", "literal string"},
      {"a = @", "unexpected character"},
      {"/* open comment", "unterminated comment"},
      {"a = \"\xff\"", "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    try {
      parse(c.text);
      ADD_FAILURE() << "parsed: " << c.text;
    } catch (const SyntaxError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.text << " -> " << error.what();
    }
  }
}

// Both numbers count from 1: the stray `]` is the fifth character of the third line, after `c = `.
TEST(HclParser, ReportsTheLineAndColumnOfAFault) {
  try {
    parse("a = 1\nb = 2\nc = ]\n");
    FAIL() << "parsed";
  } catch (const SyntaxError& error) {
    EXPECT_EQ(error.line(), 3u);
    EXPECT_EQ(error.column(), 5u);
  }
}

// An identifier is a letter of Unicode's ID_Start or '_', then characters of
// ID_Continue or '-'; any other character outside a string, comment or heredoc is
// an error at its place, so an invisible one cannot make a name of its own.
TEST(HclParser, RefusesCharactersThatNoIdentifierOrTokenHolds) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The column is that of the refused character itself: `max_tool_rounds` is 15 characters long,
  // so what follows it stands at column 16. In the heredoc row the character comes where a newline
  // is due, so the message is about the marker and not the character.
  const std::vector<Case> cases = {
      {"max_tool_rounds\u200B = 5\n", "unexpected character U+200B at line 1 column 16"},  // zero-width space
      {"max_tool_rounds\u00A0= 5\n", "unexpected character U+00A0 at line 1 column 16"},   // no-break space
      {"max_tool_rounds\u202E = 5\n", "unexpected character U+202E at line 1 column 16"},  // right-to-left override
      {"max\u00ADtool_rounds = 5\n", "unexpected character U+00AD at line 1 column 4"},    // soft hyphen
      {"memory\u2060 {\n}\n", "unexpected character U+2060 at line 1 column 7"},           // word joiner
      {"a\u200D = 1\n", "unexpected character U+200D at line 1 column 2"},                 // zero-width joiner
      {"a\uFEFF = 1\n", "unexpected character U+FEFF at line 1 column 2"},                 // a mark inside the text
      {"a = 1\n\u3000b = 2\n", "unexpected character U+3000 at line 2 column 1"},          // ideographic space
      {"a = 1\n\u2028b = 2\n", "unexpected character U+2028 at line 2 column 1"},          // line separator
      {"\u0301a = 1\n", "unexpected character U+0301 at line 1 column 1"},                 // a mark cannot begin
      {"\u0663x = 1\n", "unexpected character U+0663 at line 1 column 1"},                 // nor a digit
      {"\U0001F642 = 1\n", "unexpected character U+1F642 at line 1 column 1"},             // a symbol
      {"a = b\u200B\n", "unexpected character U+200B at line 1 column 6"},                 // in an expression
      {"a = \"${ b\u00A0}\"\n", "unexpected character U+00A0 at line 1 column 10"},        // in an interpolation
      {"a = <<EOT\u200B\nx\nEOT\n", "expected a newline after the heredoc marker at line 1 column 10"},
  };
  for (const auto& c : cases) {
    try {
      parse(c.text);
      ADD_FAILURE() << "parsed: " << c.text;
    } catch (const SyntaxError& error) {
      // The whole text is compared, so these rows fix the code point, its U+ spelling and the
      // position.
      EXPECT_EQ(std::string(error.what()), c.error) << c.text;
    }
  }
}

TEST(HclParser, ReadsIdentifiersOfEveryScriptAndKeepsAnyCharacterInTextsAndComments) {
  struct Case {
    std::string hcl;
    std::string json;
  };
  // The JSON side shows how names are converted: an underscore is dropped and the letter after it
  // raised, so `naïve_key-2` becomes `naïveKey-2` and `_lead` becomes `Lead`, while a hyphen
  // stays. A quoted object key keeps its text. A block's label does not appear in the JSON, an
  // interpolation is kept as its source text, and a bare name such as café becomes a string.
  const std::vector<Case> cases = {
      {"名前 = 1", R"({"名前": 1})"},
      {"café = 1", R"({"café": 1})"},
      {"naïve_key-2 = 1", R"({"naïveKey-2": 1})"},
      {"ключ = 1", R"({"ключ": 1})"},
      {"μήκος = 1", R"({"μήκος": 1})"},
      {"e\u0301tude = 1", "{\"e\u0301tude\": 1}"},  // a combining mark after a letter
      {"x\u00B7y = 1", "{\"x\u00B7y\": 1}"},        // middle dot
      {"\u01C5ungla = 1", "{\"\u01C5ungla\": 1}"},  // a title-case letter
      {"\u2167 = 1", "{\"\u2167\": 1}"},            // a letter-like number
      {"\u2118 = 1", "{\"\u2118\": 1}"},            // one of the other starting letters
      {"\U0001D465 = 1", "{\"\U0001D465\": 1}"},    // four bytes of UTF-8
      {"_lead = 1", R"({"Lead": 1})"},
      {"dash-ed = 1", R"({"dash-ed": 1})"},
      {"a1 = 1", R"({"a1": 1})"},
      {"данные {\n  größe = 2\n}\n", R"({"данные": {"größe": 2}})"},
      {"a = 1\t\r\n  b = 2\n", R"({"a": 1, "b": 2})"},
      {"a = \"x\u200By\u00A0z\u202E\uFEFF\u2060\u00AD\"", "{\"a\": \"x\u200By\u00A0z\u202E\uFEFF\u2060\u00AD\"}"},
      {"a = \"${x}\u00A0\"", "{\"a\": \"${x}\u00A0\"}"},
      {"# \u00A0\u200B\u202E\n// \u2060\na = 1 /* \uFEFF */\n", R"({"a": 1})"},
      {"a = <<EOT\n\u00A0indented\u200B\nEOT\n", "{\"a\": \"\u00A0indented\u200B\\n\"}"},
      {"block \"lab\u200Bel\" {\n  x = 1\n}\n", R"({"block": {"x": 1}})"},
      {"a = { \"k\u00A0\" = 1 }", "{\"a\": {\"k\u00A0\": 1}}"},
      {"a = café", R"({"a": "café"})"},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(hcl_to_json(c.hcl), Json::parse(c.json)) << c.hcl;
    } catch (const SyntaxError& error) {
      ADD_FAILURE() << c.hcl << " -> " << error.what();
    }
  }
}

// A parser that calls itself for each level would run out of stack on these texts without a depth
// limit, and the crash would end the whole test run. The openers cover lists, parentheses,
// objects, unary minus and templates, since depth has to be counted on each of those paths.
TEST(HclParser, RefusesNestingBeyondTheLimitWithoutCrashing) {
  for (const std::string& open :
       {std::string("["), std::string("("), std::string("{a="), std::string("-"), std::string("\"${")}) {
    std::string text = "a = ";
    for (int i = 0; i < 100000; ++i) text += open;
    try {
      parse(text);
      ADD_FAILURE() << open;
    } catch (const SyntaxError& error) {
      // None of the texts is complete, so running into their end would be an error too; looking
      // for this message shows that the limit stopped the parser first.
      EXPECT_NE(std::string(error.what()).find("nesting too deep"), std::string::npos) << open << error.what();
    }
  }
  std::string blocks;
  // Nested blocks are bodies within bodies, with no expression involved, so the limit has to hold
  // for them separately.
  for (int i = 0; i < 100000; ++i) blocks += "b {\n";
  EXPECT_THROW(parse(blocks), SyntaxError);
}

}  // namespace
}  // namespace uruz::hcl
