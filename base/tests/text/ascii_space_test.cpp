#include "text/ascii_space.hpp"

#include <array>
#include <string_view>

#include <gtest/gtest.h>

namespace uruz::text {
namespace {

TEST(AsciiSpace, TrimsTheSixAsciiWhiteSpaceBytesAtBothEndsOnly) {
  struct Case {
    std::string_view in, want;
  };
  for (const auto& [in, want] : std::array<Case, 7>{{
           {"", ""},
           {" \t\n\v\f\r", ""},
           {"\t a b \r\n", "a b"},
           {"a \t b", "a \t b"},                // inner white space stays
           {"\u00a0z\u0085", "\u00a0z\u0085"},  // no-break space, next line: not ASCII
           {"\xa0z\x85", "\xa0z\x85"},          // lone bytes above 0x7f are kept
           {std::string_view("\0a\0", 3), std::string_view("\0a\0", 3)},
       }}) {
    EXPECT_EQ(trim_ascii_space(in), want) << in;
  }
}

}  // namespace
}  // namespace uruz::text
