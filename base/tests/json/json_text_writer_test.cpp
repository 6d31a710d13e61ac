/*
 * Holds append_text to the output of to_text, which serves as the reference throughout. Fixed
 * values cover the limits of each kind, a sweep puts bytes that need escapes at every offset of a
 * long run, and seeded random trees mix the kinds together. No expected text is spelled out, so a
 * change to to_text shifts what these tests demand.
 */
#include "json/json_text_writer.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace uruz {
namespace {

std::string written(const Json& value) {
  std::string out = "prefix:";  // appended, never replaced
  append_text(out, value);
  // Drops the seven characters of "prefix:". A writer that replaced the string would lose its own
  // first characters here, or make substr throw if it wrote fewer than seven.
  return out.substr(7);
}

TEST(JsonTextWriter, WritesWhatToTextWrites) {
  std::string every_byte;
  // The counter is an int because a char could not reach 256. In this order no byte from 0x80 up
  // completes a valid sequence, so the upper half is all ill-formed.
  for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  const Json cases[] = {
      nullptr,
      true,
      false,
      0,
      -1,
      42u,
      std::numeric_limits<int64_t>::min(),
      std::numeric_limits<uint64_t>::max(),
      0.0,
      -0.0,
      0.1,
      2.0,
      1e300,
      5e-324,
      1e16,
      123456789.125,
      std::nan(""),
      INFINITY,
      "",
      "plain",
      "quote \" backslash \\ slash / \b\f\n\r\t nul",
      std::string("nul \0 inside", 12),
      "\x01\x1f\x7f",
      "\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
      // Ill-formed: a lone continuation, a cut sequence, an overlong form, a surrogate, above U+10FFFF.
      "bad \x80 byte",
      "cut \xE2\x82",
      "overlong \xC0\xAF",
      "surrogate \xED\xA0\x80",
      "high \xF4\x90\x80\x80",
      every_byte,
      Json::array(),
      Json::object(),
      Json::array({1, "two", nullptr, Json::array({Json::object()})}),
      Json{{"z", 1}, {"a", {{"\xC3\xA9", Json::array()}}}, {"bad \xFF key", "v"}, {"", 0.5}},
      Json::binary({1, 2, 3}),
  };
  for (const auto& value : cases) EXPECT_EQ(written(value), to_text(value)) << to_text(value);
  // Each byte that needs an escape at every place of a long run, and beside bytes from 0x80 up.
  for (char special : {'"', '\\', '\x00', '\x1f', '\n'})
    for (size_t at = 0; at < 40; ++at) {
      // With the eight bytes put in front below, the special byte also lands at offsets 8 to 47,
      // so a scan taking several bytes at a time meets it in different places of a block.
      std::string text(40, 'a');
      text[at] = special;
      EXPECT_EQ(written(text), to_text(Json(text))) << int(special) << " at " << at;
      std::string wide = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" + text + "\xE2\x82\xAC";
      EXPECT_EQ(written(wide), to_text(Json(wide))) << int(special) << " at " << at;
    }
}

// Random values of every kind, with strings drawn from bytes that need escapes,
// multi-byte characters and ill-formed pieces.
Json random_value(std::mt19937_64& rng, int depth) {
  static const char* const kPieces[] = {"a",
                                        "Z",
                                        " ",
                                        "\"",
                                        "\\",
                                        "/",
                                        "\n",
                                        "\x01",
                                        "\x1f",
                                        "\x7f",
                                        "\xC3\xA9",
                                        "\xE2\x82\xAC",
                                        "\xF0\x9F\x98\x80",
                                        "\x80",
                                        "\xC3",
                                        "\xED\xA0\x80",
                                        "\xFF",
                                        ""};
  // Joins 0 to 12 pieces, and neighbours can combine: "\xC3" followed by "\x80" becomes one valid
  // character, though each alone is ill-formed.
  auto text = [&] {
    std::string s;
    for (int n = std::uniform_int_distribution<int>(0, 12)(rng); n > 0; --n)
      s += kPieces[std::uniform_int_distribution<size_t>(0, std::size(kPieces) - 1)(rng)];
    return s;
  };
  // Cases 6 and 7 are the containers. From depth 4 on only 0 to 5 can be drawn, which ends the
  // recursion after at most four nested levels.
  switch (std::uniform_int_distribution<int>(0, depth > 3 ? 5 : 7)(rng)) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    case 2: return static_cast<int64_t>(rng());
    case 3: return static_cast<uint64_t>(rng());
    case 4: return std::ldexp(static_cast<double>(rng() % 100000) - 50000, static_cast<int>(rng() % 200) - 100);
    case 5: return text();
    case 6: {
      Json out = Json::array();
      for (int n = static_cast<int>(rng() % 5); n > 0; --n) out.push_back(random_value(rng, depth + 1));
      return out;
    }
    default: {
      Json out = Json::object();
      // Keys may repeat, and a repeat overwrites, so the object can hold fewer than n members.
      for (int n = static_cast<int>(rng() % 5); n > 0; --n) out[text()] = random_value(rng, depth + 1);
      return out;
    }
  }
}

TEST(JsonTextWriter, RandomValuesAreWrittenAsToTextWritesThem) {
  std::mt19937_64 rng(20261215);
  for (int i = 0; i < 3000; ++i) {
    Json value = random_value(rng, 0);
    // Stops at the first mismatch, and the fixed seed lets the same index fail again on a rerun
    // with the same standard library.
    ASSERT_EQ(written(value), to_text(value)) << i;
  }
}

}  // namespace
}  // namespace uruz
