/*
 * Checks that debug_quoted wraps text in double quotes and escapes what a reader could misread,
 * leaving visible Unicode as it is.
 */
#include "text/debug_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace uruz::text {
namespace {

TEST(DebugQuoted, EscapesWhatWouldBeAmbiguousOrInvisible) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"", R"("")"},
           {R"(a "b" \c)", R"("a \"b\" \\c")"},
           {std::string("t\tr\rn\nz\0", 8), R"("t\tr\rn\nz\0")"},
           {"bell\x07 del\x7f c1\xc2\x85", R"("bell\u{7} del\u{7f} c1\u{85}")"},
           {"ls\xe2\x80\xa8 bom\xef\xbb\xbf", R"("ls\u{2028} bom\u{feff}")"},
           {"caf\xc3\xa9 \xe2\x9c\x93 it's \xef\xbf\xbd", "\"caf\xc3\xa9 \xe2\x9c\x93 it's \xef\xbf\xbd\""},
           {"bad\xff cut\xe2\x80", R"("bad\xff cut\xe2\x80")"},
       }) {
    EXPECT_EQ(debug_quoted(c.in), c.want);
  }
}

}  // namespace
}  // namespace uruz::text
