// YAML documents as nodes: aliases expand into copies, within the bounds of one
// conversion (nodes, text, nesting), for a document read from text and for a
// document already loaded.
#include "json/yaml_node.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace uruz {
namespace {

// Anchors "l0".."l{levels-1}", each a list of nine aliases of the one before: the
// last names 9^levels scalars in a few hundred bytes.
std::string alias_bomb(int levels) {
  std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < levels; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    text += fmt::format("l{0}: &l{0} [{1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}]\n", i, prev);
  }
  return text;
}

// The message of the error of reading `text`, or "read".
std::string refusal(const std::string& text) {
  try {
    parse_yaml(text);
  } catch (const JsonReadError& e) {
    EXPECT_TRUE(e.position()) << e.message();
    return e.message();
  }
  return "read";
}

TEST(YamlNode, AliasesExpandIntoCopiesOfTheirAnchors) {
  JsonNode doc = parse_yaml("base: &b {model: m, tags: [a, b]}\none: *b\ntwo: [*b, *b]\n");
  EXPECT_EQ(doc.to_value().dump(), R"({"base":{"model":"m","tags":["a","b"]},"one":{"model":"m","tags":["a","b"]},)"
                                   R"("two":[{"model":"m","tags":["a","b"]},{"model":"m","tags":["a","b"]}]})");
  // The same bound lets a tree of nearly the limit through.
  JsonNode wide = parse_yaml(alias_bomb(5));
  EXPECT_EQ(wide.members.back().value.items.size(), 9u);
}

TEST(YamlNode, RefusesDocumentsThatExpandPastItsBounds) {
  const std::string big(1 << 20, 'z');
  std::string wide_text = "s: &s " + big + "\nmany: [";
  for (int i = 0; i < 17; ++i) wide_text += "*s, ";
  wide_text += "*s]\n";
  std::string deep = "a: ";
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  struct Case {
    std::string name, text, want;
  };
  const std::vector<Case> cases{
      {"nine levels of nine aliases", alias_bomb(9), "YAML document expands to more than 100000 nodes"},
      {"six levels of nine aliases", alias_bomb(6), "YAML document expands to more than 100000 nodes"},
      {"a long scalar named 18 times", wide_text, "YAML document expands to more than 16777216 bytes of text"},
      {"a list that holds itself", "a: &x [1, *x]\n", "recursion limit exceeded"},
      {"a map that holds itself", "a: &x\n  b: *x\n", "recursion limit exceeded"},
      {"nesting past the JSON readers' depth", deep, "recursion limit exceeded"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.want) << c.name;
}

TEST(YamlNode, BoundsALoadedDocumentAsWell) {
  YAML::Node loaded = YAML::Load(alias_bomb(9));
  try {
    yaml_to_node(loaded);
    FAIL() << "no error";
  } catch (const JsonReadError& e) {
    EXPECT_EQ(e.message(), "YAML document expands to more than 100000 nodes");
  }
}

}  // namespace
}  // namespace uruz
