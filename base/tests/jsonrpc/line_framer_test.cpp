/*
 * Feeds text to a LineFramer chunk by chunk and checks what comes out: lines cut at line feeds
 * wherever the chunk borders fall, an overlong line reduced to its first bytes, and the tail the
 * input ended in. The framer carries an unfinished line from one chunk to the next, so the loops
 * call next() until it gives nothing before they offer another chunk.
 */
#include "jsonrpc/line_framer.hpp"

#include <optional>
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
  // With a bound of 8, "123456789" comes out once as "12345678", marked too long; the ninth byte
  // is dropped and "ok" starts afresh.
  for (const auto& c : cases) EXPECT_EQ(frame(8, c.chunks), c.expected) << c.name;
}

TEST(LineFramer, KeepsNothingOfALineNeverEndedPastTheBound) {
  LineFramer framer(1024);
  const std::string chunk(8192, 'x');
  int too_long = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string_view rest(chunk);
    while (auto line = framer.next(rest)) too_long += line->too_long;
    // A chunk is eight times the bound, so the first one already passes it. If later ones were
    // buffered, memory would grow by 8 KB a round.
    EXPECT_EQ(framer.held(), 0u) << i;
  }
  EXPECT_EQ(too_long, 1);
  std::string_view rest("tail\nnext\n");
  // "tail" still belongs to the overlong line and is swallowed with its line feed, so the next
  // line given is "next".
  auto first = framer.next(rest);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "next");
}

// What the input ended in after its last line feed: the bytes of a line never
// ended, unless that line was handed over already as too long.
TEST(LineFramer, GivesTheBytesOfTheLineTheInputEndedIn) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::optional<std::string> rest;
  };
  const std::vector<Case> cases = {
      {"a line without its line feed", {"a\nbb\n{\"x\"", ":1}"}, "{\"x\":1}"},
      {"every line ended", {"a\nbb\n"}, std::nullopt},
      {"nothing at all", {}, std::nullopt},
      {"a line past the bound never ended", {"123456789"}, std::nullopt},
      {"a line of the bound exactly", {"ok\n12345678"}, "12345678"},
  };
  for (const auto& c : cases) {
    LineFramer framer(8);
    for (const auto& chunk : c.chunks) {
      std::string_view rest(chunk);
      while (framer.next(rest)) {
      }
    }
    auto rest = framer.rest();
    // Comparing optionals keeps an absent rest apart from an empty one.
    EXPECT_EQ(rest ? std::optional<std::string>(rest->text) : std::nullopt, c.rest) << c.name;
    if (rest) {
      EXPECT_FALSE(rest->too_long) << c.name;
    }
  }
}

}  // namespace
}  // namespace uruz::jsonrpc
