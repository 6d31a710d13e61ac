/*
 * Pins down the text helpers with tables of inputs and expected outputs: quoted debug text,
 * byte-limited previews, decimal text and the detection of control characters. Non-ASCII input is
 * written as byte escapes, which makes the byte counts visible. A failing table row prints its
 * input.
 */
#include "py/text_form.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace uruz::py {
namespace {

TEST(TextForm, DebugFormEscapesWhatWouldBreakTheLine) {
  struct Case {
    std::string in, want;
  };
  // The length 5 keeps the NUL and the x behind it. Printable é passes through, while U+2028 is
  // escaped as a code point and the stray 0xff as a byte.
  for (const auto& [in, want] : std::array<Case, 8>{{
           {"plain", "\"plain\""},
           {"say \"hi\"", R"("say \"hi\"")"},
           {"a\\b", R"("a\\b")"},
           {"t\tr\rn\n", R"("t\tr\rn\n")"},
           {std::string("nul\0x", 5), R"("nul\0x")"},
           {"bell\x07 del\x7f", R"("bell\u{7} del\u{7f}")"},
           {"it's \xc3\xa9t\xc3\xa9", "\"it's \xc3\xa9t\xc3\xa9\""},
           {"ls\xe2\x80\xa8 bad\xff", R"("ls\u{2028} bad\xff")"},
       }}) {
    EXPECT_EQ(debug_form(in), want) << in;
  }
}

TEST(TextForm, OptionalsAndListsUseTheSameNotation) {
  EXPECT_EQ(debug_form_optional(std::nullopt), "None");
  EXPECT_EQ(debug_form_optional(std::string("m\"")), R"(Some("m\""))");
  EXPECT_EQ(debug_form_list({}), "[]");
  EXPECT_EQ(debug_form_list({"a", "b c"}), R"(["a", "b c"])");
}

TEST(TextForm, PreviewCutsOnACharacterBoundary) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  std::string eighty(80, 'x');
  std::string fifty_nine(59, 'a');
  // The limit counts bytes and excludes the "...". With a limit of 4, the first three-byte euro
  // sign fits and the second would end at 6, so one is kept.
  for (const auto& [in, max, want] : std::array<Case, 5>{{
           {eighty, 80, eighty},
           {eighty + "y", 80, eighty + "..."},
           {fifty_nine + "\xc3\xa9", 60, fifty_nine + "..."},
           {fifty_nine + "\xc3\xa9", 61, fifty_nine + "\xc3\xa9"},
           {"\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac..."},
       }}) {
    EXPECT_EQ(preview(in, max), want) << in;
  }
}

TEST(TextForm, ShortestDecimalDropsATrailingPointZero) {
  struct Case {
    double in;
    const char* want;
  };
  for (auto [in, want] : std::array<Case, 5>{{{1.0, "1"}, {0.5, "0.5"}, {0.1, "0.1"}, {-2.25, "-2.25"}, {0.0, "0"}}}) {
    EXPECT_EQ(shortest_decimal(in), want) << in;
  }
}

TEST(TextForm, ControlCharactersAreDetected) {
  EXPECT_FALSE(has_control_character("python-expert \xc3\xa9"));
  for (const char* bad : {"a\nb", "a\rb", "a\tb", "a\x1b", "nel\xc2\x85", "ls\xe2\x80\xa8", "ps\xe2\x80\xa9"}) {
    EXPECT_TRUE(has_control_character(bad)) << bad;
  }
  // This case needs an explicit length, since a plain C string would end before the NUL.
  EXPECT_TRUE(has_control_character(std::string("nul\0", 4)));
}

}  // namespace
}  // namespace uruz::py
