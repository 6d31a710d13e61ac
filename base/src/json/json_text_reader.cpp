/*
 * Reads JSON text by recursive descent, one position moving forward over a text held in memory.
 * The value function looks at a single character and hands over to the object, array, string,
 * number or literal step, and the containers call back into it one level deeper. The tree builder
 * and the skipping walk go through the same enter, key or item, and next steps, so both apply the
 * same grammar. Those steps must run in that order, since each one relies on the reader standing
 * where the previous one left it.
 */
#include "json/json_text_reader.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "json/json_node.hpp"
#include "utf8_text.hpp"

namespace uruz {

JsonNode JsonTextReader::document() {
  skip_ws();
  JsonNode node = value(0);
  expect_end();
  return node;
}

void JsonTextReader::expect_end() {
  skip_ws();
  if (pos_ < text_.size()) fail_here("trailing characters");
}

// Faults at a character are reported with the reader standing on it.
void JsonTextReader::fail_here(const char* message) {
  if (pos_ >= text_.size()) throw JsonReadError(message, here());
  // here() counts the characters already passed on the line, so one is added to name the character
  // the reader stands on. A bad first character on a line is reported at column 1, not 0.
  throw JsonReadError(message, Position{line_, pos_ + 1 - line_start_});
}

void JsonTextReader::fail_eof(const char* message) { throw JsonReadError(message, here()); }

// This is the only place that advances line_ and line_start_. That is enough because a raw newline
// is refused inside strings and cannot be part of any other token.
void JsonTextReader::skip_ws() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c == '\n') {
      ++pos_;
      ++line_;
      line_start_ = pos_;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++pos_;
    } else {
      break;
    }
  }
}

// Whitespace must already be skipped, since a leading space would end in "expected value". The
// begin position is taken before the first character and the end after the last, so `42` at the
// start of a line spans columns 0 to 2.
JsonNode JsonTextReader::value(int depth) {
  if (pos_ >= text_.size()) fail_eof("EOF while parsing a value");
  JsonNode node;
  node.begin = here();
  char c = text_[pos_];
  switch (c) {
    case '{': object(node, depth); break;
    case '[': array(node, depth); break;
    case '"':
      node.type = JsonNode::Type::String;
      string(node.string);
      break;
    case 't':
      literal("true");
      node.type = JsonNode::Type::Bool;
      node.boolean = true;
      break;
    case 'f':
      literal("false");
      node.type = JsonNode::Type::Bool;
      node.boolean = false;
      break;
    case 'n':
      literal("null");
      node.type = JsonNode::Type::Null;
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        number(node);
      } else {
        fail_here("expected value");
      }
  }
  node.end = here();
  return node;
}

void JsonTextReader::skip_value(int depth) {
  // At the end of the text, control drops to the value() call below, which raises the end-of-text
  // fault.
  if (pos_ < text_.size()) {
    Position close, key_end;
    switch (text_[pos_]) {
      case '{':
        if (enter_object(depth, close)) {
          do {
            member_key(key_end);
            skip_value(depth + 1);
          } while (next_member(close));
        }
        return;
      case '[':
        if (enter_array(depth, close)) {
          do {
            before_item();
            skip_value(depth + 1);
          } while (next_item(close));
        }
        return;
      case '"':
        // string() appends, so the buffer is emptied first. key_ is used as scratch space here,
        // which means a skipped string replaces the key that member_key last returned.
        key_.clear();
        string(key_);
        return;
      default: break;
    }
  }
  value(depth);  // a literal or number: a node without parts
}

// Checks just the letters of the word. In `truex` the literal is accepted, and the `x` is then
// refused by whatever the caller expects next.
void JsonTextReader::literal(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= text_.size()) fail_eof("EOF while parsing a value");
    if (text_[pos_] != expected) fail_here("expected ident");
    ++pos_;
  }
}

bool JsonTextReader::enter_object(int depth, Position& close) {
  // The outermost container has depth 0, so 128 nested containers pass and the 129th is refused.
  // The test comes before the bracket is consumed, so the fault points at that bracket.
  if (depth >= kMaxDepth) fail_here("recursion limit exceeded");
  ++pos_;
  skip_ws();
  // If the text ends right after the brace, this still returns true, and read_key then reports the
  // unfinished object.
  if (pos_ < text_.size() && text_[pos_] == '}') {
    close = here();
    ++pos_;
    return false;
  }
  return true;
}

std::string_view JsonTextReader::member_key(Position& key_end) {
  read_key(key_, key_end);
  return key_;
}

void JsonTextReader::read_key(std::string& key, Position& key_end) {
  skip_ws();
  if (pos_ >= text_.size()) fail_eof("EOF while parsing an object");
  if (text_[pos_] != '"') {
    // enter_object has already consumed the brace of an empty object, so a closing brace met here
    // can only follow a comma, as in `{"a":1,}`.
    if (text_[pos_] == '}') fail_here("trailing comma");
    fail_here("key must be a string");
  }
  key.clear();
  string(key);
  // Taken right after the closing quote, before the whitespace and colon move the reader on.
  key_end = here();
  skip_ws();
  if (pos_ >= text_.size()) fail_eof("EOF while parsing an object");
  if (text_[pos_] != ':') fail_here("expected `:`");
  ++pos_;
  skip_ws();
}

bool JsonTextReader::next_member(Position& close) {
  skip_ws();
  if (pos_ >= text_.size()) fail_eof("EOF while parsing an object");
  if (text_[pos_] == ',') {
    ++pos_;
    return true;
  }
  if (text_[pos_] == '}') {
    close = here();
    ++pos_;
    return false;
  }
  fail_here("expected `,` or `}`");
}

void JsonTextReader::object(JsonNode& node, int depth) {
  node.type = JsonNode::Type::Object;
  Position close;
  if (enter_object(depth, close)) {
    do {
      JsonNode::Member member;
      // The key is read straight into the member rather than into key_, so reading nested objects
      // in the value cannot overwrite it.
      read_key(member.key, member.key_end.emplace());
      member.value = value(depth + 1);
      node.members.push_back(std::move(member));
    } while (next_member(close));
  }
  node.close = close;
}

bool JsonTextReader::enter_array(int depth, Position& close) {
  if (depth >= kMaxDepth) fail_here("recursion limit exceeded");
  ++pos_;
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == ']') {
    close = here();
    ++pos_;
    return false;
  }
  return true;
}

void JsonTextReader::before_item() {
  skip_ws();
  if (pos_ >= text_.size()) fail_eof("EOF while parsing a list");
  // enter_array has dealt with `[]`, so a bracket in this place comes after a comma, as in `[1,]`.
  if (text_[pos_] == ']') fail_here("trailing comma");
}

bool JsonTextReader::next_item(Position& close) {
  skip_ws();
  if (pos_ >= text_.size()) fail_eof("EOF while parsing a list");
  if (text_[pos_] == ',') {
    ++pos_;
    return true;
  }
  if (text_[pos_] == ']') {
    close = here();
    ++pos_;
    return false;
  }
  fail_here("expected `,` or `]`");
}

void JsonTextReader::array(JsonNode& node, int depth) {
  node.type = JsonNode::Type::Array;
  Position close;
  if (enter_array(depth, close)) {
    do {
      before_item();
      node.items.push_back(value(depth + 1));
    } while (next_item(close));
  }
  node.close = close;
}

// Builds the number from four hex digits, highest first: `00e9` goes through 0, 0, 14 and ends at
// 14 * 16 + 9 = 233. A bad digit is reported before the reader passes it.
uint32_t JsonTextReader::hex4() {
  uint32_t cp = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) fail_eof("EOF while parsing a string");
    char c = text_[pos_];
    uint32_t digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else fail_here("invalid escape");
    cp = cp * 16 + digit;
    ++pos_;
  }
  return cp;
}

namespace {

// The characters that end a run of a string's text: the closing quote, an escape
// and the control characters, which may not stand unescaped.
constexpr std::array<bool, 256> kEndsRun = [] {
  std::array<bool, 256> ends{};
  for (size_t c = 0; c < 0x20; ++c) ends[c] = true;
  ends['"'] = ends['\\'] = true;
  return ends;
}();

bool ends_run(char c) { return kEndsRun[static_cast<unsigned char>(c)]; }

}  // namespace

void JsonTextReader::string(std::string& out) {
  ++pos_;  // opening quote
  // Held locally: the member need not be read again after each append.
  const std::string_view text = text_;
  while (true) {
    // Ordinary characters are copied as one run up to the next quote, escape or control character,
    // so text without escapes takes a single append.
    size_t start = pos_;
    while (pos_ < text.size() && !ends_run(text[pos_])) ++pos_;
    out.append(text.data() + start, pos_ - start);
    if (pos_ >= text.size()) fail_eof("EOF while parsing a string");
    char c = text[pos_];
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c != '\\') fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    ++pos_;
    if (pos_ >= text.size()) fail_eof("EOF while parsing a string");
    char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp = hex4();
        if (cp >= 0xD800 && cp < 0xDC00) {
          if (pos_ + 1 < text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
            pos_ += 2;
            uint32_t low = hex4();
            if (low < 0xDC00 || low >= 0xE000) fail_here("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else {
            fail_here("lone leading surrogate in hex escape");
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          fail_here("lone trailing surrogate in hex escape");
        }
        utf8::append_code_point(out, cp);
        break;
      }
      // The escape letter was already consumed, so the reader steps back to have the fault name
      // that letter.
      default: --pos_; fail_here("invalid escape");
    }
  }
}

void JsonTextReader::number(JsonNode& node) {
  size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= text_.size()) fail_eof("EOF while parsing a value");
  // A leading zero ends the integer part. In `012` the number is 0, and the remaining `12` is
  // refused by the caller.
  if (text_[pos_] == '0') {
    ++pos_;
  } else if (text_[pos_] >= '1' && text_[pos_] <= '9') {
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  } else {
    fail_here("invalid number");
  }
  // A fraction or an exponent makes the value a Float even when it is whole, as in `1.0` or `1e2`.
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') fail_here("invalid number");
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') fail_here("invalid number");
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  if (!is_float) {
    if (negative) {
      int64_t v;
      auto [ptr, ec] = std::from_chars(first, last, v);
      if (ec == std::errc() && ptr == last) {
        // `-0` becomes Unsigned 0, so Signed nodes made here hold only values below zero.
        if (v == 0) {
          node.type = JsonNode::Type::Unsigned;
          node.unsigned_value = 0;
        } else {
          node.type = JsonNode::Type::Signed;
          node.signed_value = v;
        }
        return;
      }
    } else {
      uint64_t v;
      auto [ptr, ec] = std::from_chars(first, last, v);
      if (ec == std::errc() && ptr == last) {
        node.type = JsonNode::Type::Unsigned;
        node.unsigned_value = v;
        return;
      }
    }
  }
  // Integers that fit no 64-bit type also arrive here: `18446744073709551616` is one past the
  // uint64_t maximum and becomes a Float, with the loss of precision that brings.
  double d;
  auto [ptr, ec] = std::from_chars(first, last, d);
  if (ec != std::errc() || !std::isfinite(d)) {
    throw JsonReadError("number out of range", here());
  }
  node.type = JsonNode::Type::Float;
  node.float_value = d;
}

}  // namespace uruz
