#include "byte_order_mark.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace uruz {
namespace {

using namespace std::string_literals;

TEST(DecodeByByteOrderMark, DecodesWhatTheMarkNamesAndRefusesWhatItIsNot) {
  struct Case {
    const char* what;
    std::string bytes;
    bool cut;
    std::optional<std::string> want;
  };
  // "aé😀": one, two and four bytes in UTF-8; the last a surrogate pair in UTF-16.
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80";
  const std::vector<Case> cases = {
      {"no mark", text, false, text},
      {"no mark, not UTF-8 either", "\xFF\x00"s, false, "\xFF\x00"s},
      {"UTF-8", "\xEF\xBB\xBF" + text, false, text},
      {"UTF-16 LE",
       "\xFF\xFE"
       "a\0\xE9\0\x3D\xD8\x00\xDE"s,
       false, text},
      {"UTF-16 BE",
       "\xFE\xFF"
       "\0a\0\xE9\xD8\x3D\xDE\x00"s,
       false, text},
      {"UTF-32 LE",
       "\xFF\xFE\0\0"
       "a\0\0\0\xE9\0\0\0\x00\xF6\x01\0"s,
       false, text},
      {"UTF-32 BE",
       "\0\0\xFE\xFF"
       "\0\0\0a\0\0\0\xE9\0\x01\xF6\x00"s,
       false, text},
      {"UTF-16, an odd byte left",
       "\xFF\xFE"
       "a\0b"s,
       false, std::nullopt},
      {"UTF-16, an odd byte left of a cut text",
       "\xFF\xFE"
       "a\0b"s,
       true, "a"},
      {"UTF-16, a pair cut in two",
       "\xFF\xFE"
       "a\0\x3D\xD8"s,
       false, std::nullopt},
      {"UTF-16, a pair cut in two at a cut",
       "\xFF\xFE"
       "a\0\x3D\xD8"s,
       true, "a"},
      {"UTF-16, a lone low surrogate",
       "\xFF\xFE"
       "\x00\xDC"
       "a\0"s,
       false, std::nullopt},
      {"UTF-16, a high surrogate before no low one",
       "\xFF\xFE"
       "\x3D\xD8"
       "a\0"s,
       true, std::nullopt},
      {"UTF-32, past U+10FFFF",
       "\xFF\xFE\0\0"
       "\0\0\x11\0"s,
       false, std::nullopt},
      {"UTF-32, a surrogate",
       "\xFF\xFE\0\0"
       "\x00\xD8\0\0"s,
       false, std::nullopt},
      {"UTF-32, a unit cut short",
       "\xFF\xFE\0\0"
       "a\0\0\0b\0"s,
       false, std::nullopt},
      {"UTF-32, a unit cut short at a cut",
       "\xFF\xFE\0\0"
       "a\0\0\0b\0"s,
       true, "a"},
      {"a mark alone", "\xFF\xFE"s, false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_by_byte_order_mark(c.bytes, c.cut), c.want) << c.what;
}

}  // namespace
}  // namespace uruz
