/*
 * Checks that cut_into_pieces splits text into pieces of at most cap bytes that join back into the
 * original.
 */
#include "text/pieces.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utf8_text.hpp"

namespace uruz::text {
namespace {

using Pieces = std::vector<std::string>;

TEST(CutIntoPieces, EachPieceEndsAtALineBreakElseOnACharacter) {
  struct Case {
    std::string name, text;
    size_t cap;
    Pieces want;
  };
  const std::string e = "\xC3\xA9";  // two bytes
  // A line break stays with the piece it ends. In the two-byte row, "a" and one é take 3 bytes and
  // another would make 5, so the piece stops at 3, below the cap of 4.
  for (const auto& c : std::vector<Case>{
           {"empty", "", 4, {}},
           {"fits", "ab\ncd", 5, {"ab\ncd"}},
           {"at the last line break", "ab\ncd\nefgh", 6, {"ab\ncd\n", "efgh"}},
           {"a long line on the cap", "abcdefghij", 4, {"abcd", "efgh", "ij"}},
           {"never inside a character", "a" + e + e + e, 4, {"a" + e, e + e}},
           {"bytes that are not UTF-8 count one each", "\x80\x80\x80\x80\x80\x80", 4, {"\x80\x80\x80\x80", "\x80\x80"}},
       }) {
    EXPECT_EQ(cut_into_pieces(c.text, c.cap), c.want) << c.name;
  }
}

TEST(CutIntoPieces, PiecesOfALargeTextAreBoundedAndMakeItUp) {
  std::string text;
  // Varying run lengths shift the break positions, and three-byte euro signs would expose a cut at
  // an arbitrary byte.
  for (int i = 0; i < 20000; ++i)
    text += std::string(static_cast<size_t>(i % 97), 'x') + (i % 3 ? "\xE2\x82\xAC" : "\n");
  std::string joined;
  for (const auto& piece : cut_into_pieces(text, 1000)) {
    EXPECT_LE(piece.size(), 1000u);
    EXPECT_TRUE(utf8::is_valid(piece)) << "a piece cut inside a character";
    joined += piece;
  }
  // EXPECT_EQ would print both texts, about a megabyte each, on failure.
  EXPECT_TRUE(joined == text);
}

}  // namespace
}  // namespace uruz::text
