/*
 * Checks that cut_line limits a line by characters, not bytes, and says how many it left out.
 */
#include "text/line_cut.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace uruz::text {
namespace {

TEST(CutLine, LinesWiderThanTheWidthAreCutOnACharacterAndMarked) {
  struct Case {
    std::string line;
    size_t width;
    std::string want;
  };
  // The mark comes on top of the width, and a line exactly as wide gets none: "short" at 5 stays
  // whole, "longer" keeps 5 and reports 1.
  for (const auto& c : std::vector<Case>{
           {"short", 5, "short"},
           {"longer", 5, "longe … [1 more characters]"},
           {"\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9"},  // 6 bytes, 3 characters
           {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9 … [1 more characters]"},
           {"ab\u4e2d\u4e2d\u4e2d", 3, "ab\u4e2d … [2 more characters]"},
           {"\xff\xfe\xfd", 2, "\xff\xfe … [1 more characters]"},  // invalid bytes count one each
           {"", 0, ""},
       }) {
    EXPECT_EQ(cut_line(c.line, c.width), c.want) << c.line;
  }
  // Each x is one byte and one character, so the count left out is a plain subtraction from the
  // default width.
  const std::string twenty_mib(20u << 20, 'x');
  const std::string shown = cut_line(twenty_mib);
  EXPECT_EQ(shown, std::string(kShownLineWidth, 'x') + " … [" + std::to_string((20u << 20) - kShownLineWidth) +
                       " more characters]");
}

}  // namespace
}  // namespace uruz::text
