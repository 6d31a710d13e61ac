/*
 * Reads one record shape by two routes, from a parsed node tree and straight from the text, and
 * holds both to the same expected string. Each route fills the same four values and passes them to
 * show, or returns the error message instead, so results and failures compare as plain text. The
 * tree route parses the whole document before any field is read; the text route checks syntax
 * while it reads, so it must also validate the members it skips.
 */
#include <string>

#include <gtest/gtest.h>

#include "json/json_read.hpp"
#include "json/json_text_reader.hpp"

namespace uruz::json {
namespace {

// A record with a required count, an optional label, a defaulted list and a
// defaulted nested record, read once from a node tree and once straight from text.
// Both must accept, refuse and report the same way on every text.
const RecordShape kOuter{"struct Outer",
                         {{"count"},
                          {"label", Presence::Optional},
                          {"tags", Presence::Defaulted},
                          {"inner", Presence::Defaulted, "nested"}}};
// Its one field is required, so an inner record that is present but empty fails, while leaving out
// inner altogether is accepted.
const RecordShape kInner{"struct Inner", {{"n"}}};

// Absent values print as "-" and each tag is followed by a comma, so the tags `a` and `b` give
// "a,b,". A null label and a missing one look the same, as both readers leave it empty.
std::string show(uint64_t count, const std::optional<std::string>& label, const std::vector<std::string>& tags,
                 const std::optional<uint64_t>& inner) {
  std::string out = "count=" + std::to_string(count) + " label=" + label.value_or("-") + " tags=";
  for (const auto& t : tags) out += t + ",";
  return out + " inner=" + (inner ? std::to_string(*inner) : "-");
}

std::string read_from_node(std::string_view text) {
  try {
    const JsonNode node = parse_json(text);
    uint64_t count = 0;
    std::optional<std::string> label;
    std::vector<std::string> tags;
    std::optional<uint64_t> inner;
    // The index follows the order of kOuter, not the name in the text: a member called "nested"
    // arrives as 3, just like "inner". Giving both names is therefore a duplicate, reported under
    // the main name.
    read_record(node, kOuter, [&](size_t i, const JsonNode& v) {
      switch (i) {
        case 0: count = read_u64(v); break;
        case 1: label = read_optional<std::string>(&v, read_string); break;
        case 2: tags = read_string_list(v); break;
        case 3:
          inner = read_optional<uint64_t>(&v, [](const JsonNode& n) {
            uint64_t value = 0;
            read_record(n, kInner, [&](size_t, const JsonNode& m) { value = read_u64(m); });
            return value;
          });
          break;
      }
    });
    return show(count, label, tags, inner);
  } catch (const JsonReadError& e) {
    return e.what();
  }
}

std::string read_from_text(std::string_view text) {
  try {
    JsonTextReader reader(text);
    // The record reader starts at the value itself, so leading space has to be passed first; one
    // of the cases opens with a blank before its brace.
    reader.skip_ws();
    uint64_t count = 0;
    std::optional<std::string> label;
    std::vector<std::string> tags;
    std::optional<uint64_t> inner;
    read_record(TextValue{&reader, 0}, kOuter, [&](size_t i, const TextValue& v) {
      switch (i) {
        case 0: count = read_text_u64(v); break;
        case 1: label = read_optional<std::string>(v, read_text_string); break;
        // tags is defaulted but not read through read_optional: it may be missing, yet an explicit
        // null is refused as not being a sequence.
        case 2: tags = read_list(v, read_text_string); break;
        case 3:
          inner = read_optional<uint64_t>(v, [](const TextValue& n) {
            uint64_t value = 0;
            // The nested record is read from the same reader as the outer one, so it must be taken
            // in up to its closing bracket before the outer record can go on.
            read_record(n, kInner, [&](size_t, const TextValue& m) { value = read_text_u64(m); });
            return value;
          });
          break;
      }
    });
    // Reading the record stops at its closing brace. Without this check `{"count":1} x` would be
    // accepted here while parse_json refuses it with trailing characters.
    reader.expect_end();
    return show(count, label, tags, inner);
  } catch (const JsonReadError& e) {
    return e.what();
  }
}

// Writes all the openings before all the closings, so depth 2 with square brackets gives `[[]]`.
std::string nested(size_t depth, std::string_view open, std::string_view close) {
  std::string out;
  for (size_t i = 0; i < depth; ++i) out += open;
  for (size_t i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(JsonTextRead, ReadsAsTheNodeFormDoes) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Skipped content obeys the nesting limit as well. `{"count":1,"x":` takes 15 columns, so the
  // error at column 143 falls on the 128th of the 200 brackets, whereas 100 brackets pass. An
  // element past the last field is parsed before the length is judged: `{"bad"}` in fifth place
  // reports its missing colon at column 23, while a well-formed 5 there gives the length error.
  const Case cases[] = {
      {R"({"count":3,"label":"l","tags":["a","b\n"],"inner":{"n":7}})", "count=3 label=l tags=a,b\n, inner=7"},
      {R"( {"nested":{"n":1,"x":[{}]},"count":0} )", "count=0 label=- tags= inner=1"},
      {R"({"x":{"y":[1,-2.5e3,true,false,null,"\u00e9\ud83d\ude42",{}]},"count":1,"label":null})",
       "count=1 label=- tags= inner=-"},
      {R"([4,"l",["t"],[9]])", "count=4 label=l tags=t, inner=9"},
      {R"([4,null])", "count=4 label=- tags= inner=-"},
      {R"([4])", "invalid length 1, expected struct Outer with 4 elements at line 1 column 2"},
      {R"([4,null,[],null,5])", "invalid length 5, expected fewer elements in array at line 1 column 17"},
      {R"([4,null,[],null,{"bad"}])", "expected `:` at line 1 column 23"},
      {R"({"label":"x"})", "missing field `count` at line 1 column 12"},
      {R"({"count":1,"inner":{}})", "missing field `n` at line 1 column 20"},
      {R"({"count":1,"count":2})", "duplicate field `count` at line 1 column 18"},
      {R"({"count":1,"inner":{"n":1},"nested":{"n":2}})", "duplicate field `inner` at line 1 column 35"},
      {R"({"count":"7"})", "invalid type: string \"7\", expected u64 at line 1 column 12"},
      {R"({"count":-3})", "invalid value: integer `-3`, expected u64 at line 1 column 11"},
      {R"({"count":1,"label":{"a":1}})", "invalid type: map, expected a string at line 1 column 19"},
      {R"({"count":1,"tags":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 21"},
      {R"({"count":1,"tags":null})", "invalid type: null, expected a sequence at line 1 column 22"},
      {R"({"count":1,"inner":5})", "invalid type: integer `5`, expected struct Inner at line 1 column 20"},
      {R"("text")", "invalid type: string \"text\", expected struct Outer at line 1 column 6"},
      // Members no field names are still checked as JSON.
      {R"({"count":1,"x":[1,]})", "trailing comma at line 1 column 19"},
      {R"({"count":1,"x":tru})", "expected ident at line 1 column 19"},
      {R"({"count":1,"x":"\q"})", "invalid escape at line 1 column 18"},
      {R"({"count":1,"x":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 23"},
      {R"({"count":1,"x":1e999})", "number out of range at line 1 column 20"},
      {R"({"count":1,"x":{"a" 1}})", "expected `:` at line 1 column 21"},
      {"{\"count\":1,\"x\":" + nested(200, "[", "]") + "}", "recursion limit exceeded at line 1 column 143"},
      {"{\"count\":1,\"x\":" + nested(100, "[", "]") + "}", "count=1 label=- tags= inner=-"},
      {"{\n  \"count\": 2,\n  \"tags\": [\n    3\n  ]\n}",
       "invalid type: integer `3`, expected a string at line 4 column 5"},
      {R"({"count":1} x)", "trailing characters at line 1 column 13"},
      {R"({"count":1)", "EOF while parsing an object at line 1 column 10"},
      {R"({"count":1,)", "EOF while parsing an object at line 1 column 11"},
      {R"({"count":1,"tags":["a")", "EOF while parsing a list at line 1 column 22"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_from_node(c.text), c.want) << c.text;
    EXPECT_EQ(read_from_text(c.text), c.want) << c.text;
  }
}

// The skipped strings hold closing brackets and an escaped quote. A skip that counted brackets
// without following strings would stop too early inside `"}"` or `"\"]}"` and lose count or label.
TEST(JsonTextRead, SkippedValuesLeaveTheReaderOnTheNextMember) {
  // Each unknown member is passed over whole: the fields after it still read.
  const std::string text = R"({"a":{"b":[1,{"c":"}"}]},"count":5,"d":"\"]}","label":"after"})";
  EXPECT_EQ(read_from_text(text), "count=5 label=after tags= inner=-");
  EXPECT_EQ(read_from_text(text), read_from_node(text));
}

}  // namespace
}  // namespace uruz::json
