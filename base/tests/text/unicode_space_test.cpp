#include "text/unicode_space.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace uruz::text {
namespace {

TEST(UnicodeSpace, TrimsAsciiAndUnicodeWhiteSpaceButNotOtherCharacters) {
  struct Case {
    std::string in, want;
  };
  for (const auto& [in, want] : std::array<Case, 7>{{
           {"  a b  ", "a b"},
           {"\t\n\v\f\ra\r\n", "a"},
           {"\u3000a\u00a0", "a"},              // ideographic space, no-break space
           {"\u2003a\u2029", "a"},              // em space, paragraph separator
           {"\u200ba\u200b", "\u200ba\u200b"},  // zero-width space is not white space
           {"\xff a \xfe", "\xff a \xfe"},      // invalid bytes are kept as characters
           {" \u3000 ", ""},
       }}) {
    EXPECT_EQ(trim_space(in), want) << in;
  }
}

TEST(UnicodeSpace, TrimsTheEndOnlyOfWholeSpaceCharactersAfterBrokenBytes) {
  struct Case {
    std::string in, want;
  };
  for (const auto& [in, want] : std::array<Case, 8>{{
           {"a \u3000\u00a0 ", "a"},
           {"\u3000", ""},
           {"a\x80", "a\x80"},                          // a stray continuation byte is not space
           {"a\xe3\x80", "a\xe3\x80"},                  // nor is a cut character
           {"a\x80\x80\x80\xa0", "a\x80\x80\x80\xa0"},  // continuation bytes with no lead
           {"a\xc2\xa0\x80 ", "a\xc2\xa0\x80"},         // no-break space, then a stray byte
           {"a\xff\xc2\xa0", "a\xff"},                  // an invalid byte, then no-break space
           {"\xe2\x80\xa8\xe2\x80\xa9", ""},            // line and paragraph separators
       }}) {
    EXPECT_EQ(trim_space_end(in), want) << in;
  }
}

TEST(UnicodeSpace, FindsTheFirstWhiteSpaceCharacterWithItsLength) {
  auto at = find_space("ab\u3000cd e");
  EXPECT_EQ(at.pos, 2u);
  EXPECT_EQ(at.len, 3u);
  EXPECT_EQ(find_space("abc").pos, std::string_view::npos);
  EXPECT_EQ(find_space("a b c", 2).pos, 3u);
}

TEST(UnicodeSpace, PrefixesEndOnCharacterBoundaries) {
  std::string text = "ab\u00e9\u20ac";  // a b é(2 bytes) €(3 bytes): 7 bytes
  EXPECT_EQ(utf8_prefix(text, 7), text);
  EXPECT_EQ(utf8_prefix(text, 6), "ab\u00e9");
  EXPECT_EQ(utf8_prefix(text, 3), "ab");
  EXPECT_EQ(utf8_prefix(text, 0), "");
  EXPECT_EQ(first_chars(text, 3), "ab\u00e9");
  EXPECT_EQ(first_chars(text, 10), text);
}

}  // namespace
}  // namespace uruz::text
