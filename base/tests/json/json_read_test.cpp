/*
 * Checks how records, tagged variants and numbers are read out of parsed JSON, and the exact error
 * text and position when they cannot be. The helpers parse a text into a node tree, and
 * read_record matches the tree against a shape and hands each known member to a callback by field
 * index. Failures surface as JsonReadError, and the tables compare its message word for word. One
 * case runs the same shapes directly over a text reader, without a tree.
 */
#include "json/json_read.hpp"

#include <array>

#include <gtest/gtest.h>

#include "json/json_text_reader.hpp"

namespace uruz::json {
namespace {

// A small record standing in for the engine's own: one required count, one optional
// text, one defaulted list; and an internally tagged "shape" with two variants.
struct Sample {
  uint64_t count = 0;
  std::optional<std::string> label;
  std::vector<std::string> tags;
};

// The order of the fields matters twice: it gives the index passed to the callback in read_sample,
// and the position of each field in the array form. Moving a field here means changing that switch
// and the array cases too.
const RecordShape kSample{"struct Sample", {{"count"}, {"label", Presence::Optional}, {"tags", Presence::Defaulted}}};

Sample read_sample(const JsonNode& node) {
  Sample s;
  read_record(node, kSample, [&](size_t field, const JsonNode& v) {
    switch (field) {
      case 0: s.count = read_u64(v); break;
      // Null and an absent member both end as nullopt: null goes through read_optional, while an
      // absent label leaves the initial value untouched.
      case 1: s.label = read_optional<std::string>(&v, read_string); break;
      case 2: s.tags = read_string_list(v); break;
    }
  });
  return s;
}

constexpr std::array<std::string_view, 2> kShapes{"circle", "square"};

std::string read_shape(const JsonNode& node) {
  // at_end_of moves an error raised anywhere inside to the end of the whole object. In
  // `{"type":"circle","size":"big"}` the bad string ends at column 29, yet the error reports 30,
  // the closing brace.
  return at_end_of(node, [&] {
    // The tag is looked up first, wherever it stands among the members, so
    // `{"size":2,"type":"square"}` reads as well. The result is an index into kShapes.
    size_t variant = read_tag(node, "type", "internally tagged enum Shape", kShapes);
    uint64_t size = 0;
    // The tag has already been read, so the record reader is told its name and that it fills one
    // leading element: in `["circle",5]` the size comes from element 1, not element 0.
    read_record(
        node, RecordShape{"struct variant Shape", {{"size"}}}, [&](size_t, const JsonNode& v) { size = read_u64(v); },
        "type", 1);
    return std::string(kShapes[variant]) + ":" + std::to_string(size);
  });
}

// Takes a plain function pointer, so a reader passed here cannot capture anything. What it returns
// is dropped; only the error text or "no error" comes back.
std::string error_of(std::string_view text, std::string (*read)(const JsonNode&)) {
  try {
    read(parse_json(text));
  } catch (const JsonReadError& e) {
    return e.what();
  }
  return "no error";
}

std::string sample_error(const JsonNode& n) {
  read_sample(n);
  return {};
}

TEST(JsonRead, ReportsRecordErrorsWithLineAndColumn) {
  struct Case {
    std::string_view text, want;
  };
  // A type error on a scalar gives the column of its last character: in `{"count":"7"}` the string
  // spans columns 10 to 12, so it says 12. A list or map is refused before its bracket: `[1]`
  // opens at column 12 of its line and the error says 11. A negative integer is an invalid value,
  // while 2.0 is an invalid type even though it is whole.
  const Case cases[] = {
      {R"({"label":"x"})", "missing field `count` at line 1 column 12"},
      {R"({"count":1,"count":2})", "duplicate field `count` at line 1 column 18"},
      {R"({"count":"7"})", "invalid type: string \"7\", expected u64 at line 1 column 12"},
      {R"({"count":-3})", "invalid value: integer `-3`, expected u64 at line 1 column 11"},
      {R"({"count":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 12"},
      {R"({"count":2.0})", "invalid type: floating point `2.0`, expected u64 at line 1 column 12"},
      {"{\n  \"count\": [1]\n}", "invalid type: sequence, expected u64 at line 2 column 11"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample at line 1 column 6"},
      {R"({"count":1,"label":true})", "invalid type: boolean `true`, expected a string at line 1 column 23"},
      {R"({"count":1,"tags":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 21"},
      {R"([1])", "invalid length 1, expected struct Sample with 3 elements at line 1 column 2"},
      {R"([1,null,[],4])", "invalid length 4, expected fewer elements in array at line 1 column 12"},
      {R"({"count":1,})", "trailing comma at line 1 column 12"},
      {R"({"count" 1})", "expected `:` at line 1 column 10"},
      {R"({"count":1)", "EOF while parsing an object at line 1 column 10"},
      {R"({"count":1} x)", "trailing characters at line 1 column 13"},
      {R"({count:1})", "key must be a string at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text, sample_error), c.want) << c.text;
}

TEST(JsonRead, ReadsRecordsFromObjectsAndArraysLeniently) {
  struct Case {
    std::string_view text;
    uint64_t count;
    std::optional<std::string> label;
    size_t tags;
  };
  // Unknown members are skipped. In the array form a defaulted field may be left off the end, as
  // in `[4,"l"]`, but the optional label must hold its place, with null if need be; `[1]` alone is
  // refused above.
  const Case cases[] = {
      {R"({"tags":["a"],"extra":{"x":1},"count":3})", 3, std::nullopt, 1},
      {R"({"count":3,"label":null})", 3, std::nullopt, 0},
      {R"({"count":3,"label":"l"})", 3, "l", 0},
      {R"([4,"l"])", 4, "l", 0},
      {R"([4,null,["a","b"]])", 4, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    Sample s = read_sample(parse_json(c.text));
    EXPECT_EQ(s.count, c.count) << c.text;
    EXPECT_EQ(s.label, c.label) << c.text;
    EXPECT_EQ(s.tags.size(), c.tags) << c.text;
  }
  // Read from a value: no positions.
  try {
    read_sample(JsonNode::from_value(Json::object()));
    FAIL();
  } catch (const JsonReadError& e) {
    EXPECT_STREQ(e.what(), "missing field `count`");
  }
}

// A record held as an object only, around a sample that keeps its own forms.
const RecordShape kHolder{"struct Holder", {{"sample"}}, {}, true};

std::string read_holder(const JsonNode& node) {
  std::string out;
  // read_sample is called without at_end_of, so an error inside the sample keeps its own position,
  // such as column 14 for the "x" in `{"sample":["x"]}`.
  read_record(node, kHolder, [&](size_t, const JsonNode& v) { out = std::to_string(read_sample(v).count); });
  return out;
}

// An object-only record refuses the array form, from nodes and from text alike;
// the records inside it still read from either form.
TEST(JsonRead, AnObjectOnlyRecordRefusesTheArrayFormAndNotItsMembers) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {R"([[4,"l"]])", "invalid type: sequence, expected struct Holder at line 1 column 0"},
      {R"({"sample":[4,"l"]})", "4"},
      {R"({"sample":{"count":5}})", "5"},
      {R"({"sample":["x"]})", "invalid type: string \"x\", expected u64 at line 1 column 14"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = read_holder(parse_json(c.text));
    } catch (const JsonReadError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
  JsonTextReader refused(R"([[4,"l"]])");
  // The callback may ignore its value here because the shape is refused at the opening bracket,
  // before any member is handed over.
  EXPECT_THROW(read_record(TextValue{&refused, 0}, kHolder, [](size_t, const TextValue&) {}), JsonReadError);
  JsonTextReader read(R"([4,"l"])");
  size_t fields = 0;
  // A TextValue points into the shared reader instead of owning a parsed value, so the callback
  // has to read it for the reader to move on to the next element. Only count and label are
  // present, which makes two calls; the missing tags get none.
  read_record(TextValue{&read, 0}, kSample, [&](size_t, const TextValue& v) {
    read_text_node(v);
    ++fields;
  });
  EXPECT_EQ(fields, 2u);
}

TEST(JsonRead, TaggedRecordsReportAtTheirEnd) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {R"({"size":2,"type":"square"})", "square:2"},
      {R"(["circle",5])", "circle:5"},
      {R"({"type":"triangle","size":1})",
       "unknown variant `triangle`, expected `circle` or `square` at line 1 column 28"},
      {R"({"size":1})", "missing field `type` at line 1 column 10"},
      {R"({"type":"circle","size":"big"})", "invalid type: string \"big\", expected u64 at line 1 column 30"},
      {R"({"type":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 10"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = read_shape(parse_json(c.text));
    } catch (const JsonReadError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(JsonRead, UnknownVariantListsEveryName) {
  constexpr std::array<std::string_view, 4> tags{"text", "image", "tool_use", "tool_result"};
  EXPECT_EQ(unknown_variant_message("video", tags),
            "unknown variant `video`, expected one of `text`, `image`, `tool_use`, `tool_result`");
}

TEST(JsonNode, KeepsNumberKindsAndSortsFreeValues) {
  JsonNode n = parse_json(R"({"b":1,"a":-2,"c":1.0,"d":"\u00e9\ud83d\ude00","b":18446744073709551615})");
  Json v = n.to_value();
  EXPECT_EQ(to_text(v), R"({"a":-2,"b":18446744073709551615,"c":1.0,"d":"é😀"})");
  EXPECT_TRUE(v["a"].is_number_integer());
  EXPECT_TRUE(v["c"].is_number_float());
  EXPECT_EQ(n.members.size(), 5u);  // the repeat is kept for record readers
}

}  // namespace
}  // namespace uruz::json
