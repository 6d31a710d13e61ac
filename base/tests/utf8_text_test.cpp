/*
 * Fixes how the utf8 helpers treat whole, malformed and cut-off sequences. Positions and lengths
 * are in bytes, not characters.
 */
#include "utf8_text.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace uruz {
namespace {

TEST(Utf8Text, LossyDecodingReplacesEachBadSubpartAndKeepsTheRest) {
  struct Case {
    std::string in, want;
    bool valid;
  };
  // EF BF BD is U+FFFD. E2 82 begins a possible character, so the pair yields one replacement; A0
  // cannot follow ED, so each of the three surrogate bytes yields its own.
  for (const auto& c : std::array<Case, 7>{{
           {"plain", "plain", true},
           {"caf\xC3\xA9", "caf\xC3\xA9", true},
           {"a\xFF"
            "b",
            "a\xEF\xBF\xBD"
            "b",
            false},
           {"\xE2\x82", "\xEF\xBF\xBD", false},                              // truncated euro sign at the end
           {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},                  // overlong slash
           {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // surrogate
           {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!", true},
       }}) {
    EXPECT_EQ(utf8::to_lossy(c.in), c.want) << c.in;
    EXPECT_EQ(utf8::is_valid(c.in), c.valid) << c.in;
  }
}

TEST(Utf8Text, CompletePrefixHoldsBackOnlyATruncatedTail) {
  // Later bytes could still complete E2 82, so it is held back. FF below can never begin a
  // character, so waiting would not help and it counts as complete.
  EXPECT_EQ(utf8::complete_prefix("ab\xE2\x82"), 2u);
  EXPECT_EQ(utf8::complete_prefix("ab\xE2\x82\xAC"), 5u);
  EXPECT_EQ(utf8::complete_prefix("ab\xFF"), 3u);
  EXPECT_EQ(utf8::complete_prefix("\xF0\x9F"), 0u);
}

TEST(Utf8Text, FloorCharBoundaryNeverSplitsACharacter) {
  std::string s = "a\xC3\xA9z";  // a é z
  EXPECT_EQ(utf8::floor_char_boundary(s, 0), 0u);
  // Offset 2 falls inside é, which starts at 1. Offsets past the end clamp to the size, 4.
  EXPECT_EQ(utf8::floor_char_boundary(s, 2), 1u);
  EXPECT_EQ(utf8::floor_char_boundary(s, 3), 3u);
  EXPECT_EQ(utf8::floor_char_boundary(s, 99), 4u);
}

TEST(Utf8Text, CodePointsRoundTrip) {
  std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::string back;
  // next_code_point advances pos itself, so the loop has no increment. The sample covers encodings
  // of one to four bytes.
  for (size_t pos = 0; pos < s.size();) utf8::append_code_point(back, utf8::next_code_point(s, pos));
  EXPECT_EQ(back, s);
}

TEST(Utf8Text, LeadLengthIsTheLengthOfEachCharacterTheByteLeads) {
  // Every character's encoding gives its lead byte its length; a byte that leads
  // none has 0.
  std::array<size_t, 256> want{};
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates have no UTF-8 encoding, so they must not set a length for ED.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string encoded;
    utf8::append_code_point(encoded, cp);
    want[static_cast<unsigned char>(encoded[0])] = encoded.size();
  }
  // Continuation bytes 80 to BF, and C0, C1 and F5 to FF, keep their initial 0.
  for (size_t byte = 0; byte < 256; ++byte)
    EXPECT_EQ(utf8::lead_length(static_cast<unsigned char>(byte)), want[byte]) << byte;
}

}  // namespace
}  // namespace uruz
