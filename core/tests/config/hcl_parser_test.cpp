#include "config/hcl_parser.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/hcl_lexer.hpp"

namespace uruz::hcl {
namespace {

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

TEST(HclParser, ReportsTheLineAndColumnOfAFault) {
  try {
    parse("a = 1\nb = 2\nc = ]\n");
    FAIL() << "parsed";
  } catch (const SyntaxError& error) {
    EXPECT_EQ(error.line(), 3u);
    EXPECT_EQ(error.column(), 5u);
  }
}

TEST(HclParser, RefusesNestingBeyondTheLimitWithoutCrashing) {
  for (const std::string& open :
       {std::string("["), std::string("("), std::string("{a="), std::string("-"), std::string("\"${")}) {
    std::string text = "a = ";
    for (int i = 0; i < 100000; ++i) text += open;
    try {
      parse(text);
      ADD_FAILURE() << open;
    } catch (const SyntaxError& error) {
      EXPECT_NE(std::string(error.what()).find("nesting too deep"), std::string::npos) << open << error.what();
    }
  }
  std::string blocks;
  for (int i = 0; i < 100000; ++i) blocks += "b {\n";
  EXPECT_THROW(parse(blocks), SyntaxError);
}

}  // namespace
}  // namespace uruz::hcl
