// A JSON document as the record reader sees it. Read from text, every value knows
// where it began and ended, an object or array where its closing bracket stands and
// every member where its key ended, so reading errors can name a line and column.
// Members keep their order and their repeats, so a reader can refuse a key given
// twice. Made from a `Json` value, a node carries no positions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json/json.hpp"

namespace uruz {

class JsonNode {
 public:
  enum class Type { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  using Position = JsonReadError::Position;
  struct Member;

  Type type = Type::Null;
  bool boolean = false;
  uint64_t unsigned_value = 0;
  int64_t signed_value = 0;
  double float_value = 0;
  std::string string;
  std::vector<JsonNode> items;
  std::vector<Member> members;

  // Where the reader stood before the value, before its closing bracket, after it.
  std::optional<Position> begin;
  std::optional<Position> close;
  std::optional<Position> end;

  bool is_null() const { return type == Type::Null; }
  bool is_object() const { return type == Type::Object; }
  bool is_array() const { return type == Type::Array; }
  bool is_string() const { return type == Type::String; }

  // The first member named `key`, or null.
  const JsonNode* find(std::string_view key) const;

  // The free value: objects sorted by key, a repeated key keeping its last value.
  Json to_value() const;
  static JsonNode from_value(const Json& value);
};

struct JsonNode::Member {
  std::string key;
  std::optional<Position> key_end;
  JsonNode value;
};

// Parses one JSON document; whitespace may surround it, nothing else. Throws
// JsonReadError with the line and column of the fault.
JsonNode parse_json(std::string_view text);

}  // namespace uruz
