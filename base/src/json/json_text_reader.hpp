// The strict JSON reader over text behind `parse_json`, open for reading a value
// step by step: a typed reader can walk objects and arrays straight from the text
// and build nodes only for the values it keeps, with no tree for the rest. Read in
// steps, a text is accepted or refused exactly as `parse_json` would; every
// fault throws JsonReadError with the line and column of the reader. One reader
// reads one text on one thread; the text must outlive it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "error.hpp"

namespace uruz {

class JsonNode;

class JsonTextReader {
 public:
  using Position = JsonReadError::Position;
  static constexpr int kMaxDepth = 128;

  explicit JsonTextReader(std::string_view text) : text_(text) {}

  // A whole document: one value, whitespace around it, nothing else.
  JsonNode document();
  // The value the reader stands on, as a node; `depth` counts the containers around it.
  JsonNode value(int depth);
  // The value the reader stands on, checked and passed over.
  void skip_value(int depth);

  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  // The character the reader stands on; only when not at the end.
  char peek() const { return text_[pos_]; }
  Position here() const { return {line_, pos_ - line_start_}; }
  // After the document's value: only whitespace may follow.
  void expect_end();

  // Walking an object, the reader standing on its '{': `enter_object` says whether a
  // member follows (an empty object is closed at once, with `close` set to where its
  // '}' stands); `member_key` reads the next key and its colon, leaving the reader on
  // the member's value (the key stays valid until the next key is read), and sets
  // `key_end`; after the value, `next_member` says whether another member follows or
  // closes the object.
  bool enter_object(int depth, Position& close);
  std::string_view member_key(Position& key_end);
  bool next_member(Position& close);

  // Walking an array the same way: `before_item` comes before each item's value.
  bool enter_array(int depth, Position& close);
  void before_item();
  bool next_item(Position& close);

 private:
  [[noreturn]] void fail_here(const char* message);
  [[noreturn]] void fail_eof(const char* message);
  void read_key(std::string& key, Position& key_end);
  void object(JsonNode& node, int depth);
  void array(JsonNode& node, int depth);
  void literal(std::string_view word);
  uint32_t hex4();
  void string(std::string& out);
  void number(JsonNode& node);

  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t line_start_ = 0;
  std::string key_;  // the last key read by member_key
};

}  // namespace uruz
