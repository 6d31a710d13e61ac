#include "jsonrpc/line_framer.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace uruz::jsonrpc {
namespace {

using Seen = std::pair<std::string, bool>;  // the text, and whether it was too long

std::vector<Seen> frame(size_t max, const std::vector<std::string>& chunks) {
  LineFramer framer(max);
  std::vector<Seen> out;
  for (const auto& chunk : chunks) {
    std::string_view rest(chunk);
    while (auto line = framer.next(rest)) out.emplace_back(std::string(line->text), line->too_long);
  }
  return out;
}

TEST(LineFramer, CutsLinesAndHandsOverOnlyTheFirstBytesOfOnePastTheBound) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<Seen> expected;
  };
  const std::vector<Case> cases = {
      {"lines in one chunk", {"a\nbb\n\nc"}, {{"a", false}, {"bb", false}, {"", false}}},
      {"a line over chunks", {"ab", "cd", "e\nf\n"}, {{"abcde", false}, {"f", false}}},
      {"exactly the bound", {"12345678\n"}, {{"12345678", false}}},
      {"one past the bound in one chunk", {"123456789\nok\n"}, {{"12345678", true}, {"ok", false}}},
      {"past the bound over chunks, skipped to its end",
       {"1234", "5678", "9abc", "defgh", "ij\nok\n"},
       {{"12345678", true}, {"ok", false}}},
      {"two long lines in a row",
       {"aaaaaaaaaaaa\nbbbbbbbbbbbbbb\nc\n"},
       {{"aaaaaaaa", true}, {"bbbbbbbb", true}, {"c", false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(frame(8, c.chunks), c.expected) << c.name;
}

TEST(LineFramer, KeepsNothingOfALineNeverEndedPastTheBound) {
  LineFramer framer(1024);
  const std::string chunk(8192, 'x');
  int too_long = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string_view rest(chunk);
    while (auto line = framer.next(rest)) too_long += line->too_long;
    EXPECT_EQ(framer.held(), 0u) << i;
  }
  EXPECT_EQ(too_long, 1);
  std::string_view rest("tail\nnext\n");
  auto first = framer.next(rest);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "next");
}

}  // namespace
}  // namespace uruz::jsonrpc
