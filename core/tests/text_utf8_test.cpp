/*
 * Checks the UTF-8 validator against good and malformed byte sequences, then sends code points of
 * one to four bytes through the encoder, the validator and the decoder.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace uruz::text {
namespace {

TEST(Utf8, TellsWellFormedTextFromMalformed) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The last text is split in two literals because a hex escape takes in the hex digits after it,
  // and b is one.
  for (const auto& [text, valid] : std::vector<Case>{
           {"", true},
           {"plain", true},
           {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // é € 😀
           {"\xFF", false},
           {"\xC3", false},                  // cut short
           {"\xC0\xAF", false},              // overlong
           {"\xED\xA0\x80", false},          // surrogate
           {"\xF4\x90\x80\x80", false},      // beyond U+10FFFF
           {"a\xE2\x82" "b", false},         // bad continuation
       }) {
    EXPECT_EQ(is_valid_utf8(text), valid) << text;
  }
}

TEST(Utf8, EncodesAndDecodesEveryLength) {
  for (char32_t cp : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
    std::string encoded;
    append_utf8(encoded, cp);
    EXPECT_TRUE(is_valid_utf8(encoded));
    // The decoder moves i past what it read: for U+20AC it ends at 3.
    size_t i = 0;
    EXPECT_EQ(decode_utf8(encoded, i), cp);
    EXPECT_EQ(i, encoded.size());
  }
}

}  // namespace
}  // namespace uruz::text
