/*
 * Reads JSON text into a tree that remembers where its values stood, and converts such trees to
 * and from plain Json values. Parsing is recursive descent over one cursor: value() picks a reader
 * by the first character, and the object and array readers call value() again one level deeper.
 * Each reader starts on the first character of its token and leaves the cursor just past the last,
 * while whitespace is skipped between tokens. The first fault throws a JsonReadError, so a partial
 * tree is never returned.
 */
#include "json/json_node.hpp"

#include "utf8_text.hpp"

#include <charconv>
#include <cmath>

namespace uruz {

// Searches in member order, so the first of several equal keys wins; null when none matches. The
// pointer leads into this node and must not outlive it.
const JsonNode* JsonNode::find(std::string_view key) const {
  for (const auto& member : members)
    if (member.key == key) return &member.value;
  return nullptr;
}

Json JsonNode::to_value() const {
  switch (type) {
    case Type::Null: return nullptr;
    case Type::Bool: return boolean;
    case Type::Unsigned: return unsigned_value;
    case Type::Signed: return signed_value;
    case Type::Float: return float_value;
    case Type::String: return string;
    case Type::Array: {
      Json out = Json::array();
      for (const auto& item : items) out.push_back(item.to_value());
      return out;
    }
    case Type::Object: {
      Json out = Json::object();
      // Assigning by key lets the last duplicate win, unlike find: {"a":1,"a":2} converts to an
      // object whose a is 2, while find("a") gives the node holding 1.
      for (const auto& member : members) out[member.key] = member.value.to_value();
      return out;
    }
  }
  return nullptr;
}

// Copies the value recursively; there is no text behind the result, so no positions are filled in.
JsonNode JsonNode::from_value(const Json& value) {
  JsonNode node;
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: node.type = Type::Null; break;
    case Json::value_t::boolean: node.type = Type::Bool; node.boolean = value.get<bool>(); break;
    case Json::value_t::number_unsigned:
      node.type = Type::Unsigned;
      node.unsigned_value = value.get<uint64_t>();
      break;
    case Json::value_t::number_integer: {
      auto v = value.get<int64_t>();
      // Integers that are not negative become Unsigned even when Json holds them as signed, the
      // same form number() produces. So 5 is Unsigned and -5 is Signed, whichever way the tree was
      // built.
      if (v >= 0) {
        node.type = Type::Unsigned;
        node.unsigned_value = static_cast<uint64_t>(v);
      } else {
        node.type = Type::Signed;
        node.signed_value = v;
      }
      break;
    }
    case Json::value_t::number_float: node.type = Type::Float; node.float_value = value.get<double>(); break;
    case Json::value_t::string: node.type = Type::String; node.string = value.get<std::string>(); break;
    case Json::value_t::binary:
    case Json::value_t::array:
      node.type = Type::Array;
      for (const auto& item : value) node.items.push_back(from_value(item));
      break;
    case Json::value_t::object:
      node.type = Type::Object;
      for (auto it = value.begin(); it != value.end(); ++it)
        node.members.push_back(Member{it.key(), std::nullopt, from_value(it.value())});
      break;
  }
  return node;
}

namespace {

// Bounds the recursion, and with it the stack. The outermost container is read at depth 0 and the
// 128th at depth 127; a 129th is refused at its opening bracket. Scalars inside the 128th still
// pass.
constexpr int kMaxDepth = 128;

// Holds only a view, so the text must outlive the parser; the nodes get their own copies of keys
// and strings.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  JsonNode document() {
    skip_ws();
    JsonNode node = value(0);
    skip_ws();
    // Exactly one value is allowed: `1 2` fails at the 2, reported as column 3.
    if (pos_ < text_.size()) fail_here("trailing characters");
    return node;
  }

 private:
  // The column counts bytes, not characters, from the line's start to the cursor. Before a token
  // that is its zero-based offset, after it the one-based column of its last byte: in `[10]` the
  // number begins at 1 and ends at 3.
  JsonReadError::Position here() const { return {line_, pos_ - line_start_}; }

  // Faults at a character are reported with the reader standing on it.
  [[noreturn]] void fail_here(const char* message) {
    // With no character left to stand on, the column is not advanced by one, which gives the same
    // position as fail_eof.
    if (pos_ >= text_.size()) throw JsonReadError(message, here());
    throw JsonReadError(message, JsonReadError::Position{line_, pos_ + 1 - line_start_});
  }
  [[noreturn]] void fail_eof(const char* message) { throw JsonReadError(message, here()); }

  void skip_ws() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') {
        ++pos_;
        ++line_;
        // Newlines need counting only here, because string() refuses raw ones and no other token
        // can contain one.
        line_start_ = pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  JsonNode value(int depth) {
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
      case 't': literal("true"); node.type = JsonNode::Type::Bool; node.boolean = true; break;
      case 'f': literal("false"); node.type = JsonNode::Type::Bool; node.boolean = false; break;
      case 'n': literal("null"); node.type = JsonNode::Type::Null; break;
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

  void literal(std::string_view word) {
    // `nul` fails as end of input and `nulx` at the x. `nullx` passes here, and the x is then
    // refused by whoever asked for the value.
    for (char expected : word) {
      if (pos_ >= text_.size()) fail_eof("EOF while parsing a value");
      if (text_[pos_] != expected) fail_here("expected ident");
      ++pos_;
    }
  }

  void object(JsonNode& node, int depth) {
    if (depth >= kMaxDepth) fail_here("recursion limit exceeded");
    node.type = JsonNode::Type::Object;
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      // Taken before the brace is consumed, whereas value() records the end after it: for `{}` the
      // close column is 1 and the end column 2.
      node.close = here();
      ++pos_;
      return;
    }
    while (true) {
      skip_ws();
      if (pos_ >= text_.size()) fail_eof("EOF while parsing an object");
      if (text_[pos_] != '"') {
        // An empty object has already returned above, so a brace at this point can only follow a
        // comma.
        if (text_[pos_] == '}') fail_here("trailing comma");
        fail_here("key must be a string");
      }
      JsonNode::Member member;
      string(member.key);
      member.key_end = here();
      skip_ws();
      if (pos_ >= text_.size()) fail_eof("EOF while parsing an object");
      if (text_[pos_] != ':') fail_here("expected `:`");
      ++pos_;
      skip_ws();
      member.value = value(depth + 1);
      // Duplicate keys are all kept, in text order; find and to_value each settle them in their
      // own way.
      node.members.push_back(std::move(member));
      skip_ws();
      if (pos_ >= text_.size()) fail_eof("EOF while parsing an object");
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == '}') {
        node.close = here();
        ++pos_;
        return;
      }
      fail_here("expected `,` or `}`");
    }
  }

  void array(JsonNode& node, int depth) {
    if (depth >= kMaxDepth) fail_here("recursion limit exceeded");
    node.type = JsonNode::Type::Array;
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      node.close = here();
      ++pos_;
      return;
    }
    while (true) {
      skip_ws();
      if (pos_ >= text_.size()) fail_eof("EOF while parsing a list");
      if (text_[pos_] == ']') fail_here("trailing comma");
      node.items.push_back(value(depth + 1));
      skip_ws();
      if (pos_ >= text_.size()) fail_eof("EOF while parsing a list");
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == ']') {
        node.close = here();
        ++pos_;
        return;
      }
      fail_here("expected `,` or `]`");
    }
  }

  // Reads exactly four hex digits, most significant first, as one UTF-16 unit: 00e9 gives 233. A
  // bad digit is not consumed, so the error points at it.
  uint32_t hex4() {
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

  // Appends the decoded text to `out` without clearing it, so callers pass an empty string. They
  // have also checked that the cursor is on the opening quote, which is skipped unseen.
  void string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      size_t start = pos_;
      while (pos_ < text_.size()) {
        // Unsigned, because where char is signed the bytes of multi-byte characters would be
        // negative and be taken for control characters.
        unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      // Plain bytes are copied as one run up to the next quote, escape or control character; the
      // run may be empty, as between two adjacent escapes.
      out.append(text_.data() + start, pos_ - start);
      if (pos_ >= text_.size()) fail_eof("EOF while parsing a string");
      char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c != '\\') fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      ++pos_;
      if (pos_ >= text_.size()) fail_eof("EOF while parsing a string");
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
        default:
          // The escape letter was consumed when it was read; stepping back makes the error point
          // at it.
          --pos_;
          fail_here("invalid escape");
      }
    }
  }

  void number(JsonNode& node) {
    size_t start = pos_;
    bool negative = false;
    if (text_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    if (pos_ >= text_.size()) fail_eof("EOF while parsing a value");
    // A leading zero ends the integer part. In `01` the number is 0, and the 1 is left for the
    // caller to refuse.
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (text_[pos_] >= '1' && text_[pos_] <= '9') {
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    } else {
      fail_here("invalid number");
    }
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
    // A number without fraction or exponent stays an exact integer if it fits 64 bits. Otherwise
    // it falls through to double and may lose digits: 18446744073709551615 is Unsigned, one more
    // becomes a Float.
    if (!is_float) {
      if (negative) {
        int64_t v;
        auto [ptr, ec] = std::from_chars(first, last, v);
        if (ec == std::errc() && ptr == last) {
          // `-0` is stored as Unsigned 0, which keeps Signed for values below zero.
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
    double d;
    auto [ptr, ec] = std::from_chars(first, last, d);
    // Numbers a double cannot hold, such as 1e400, are refused instead of becoming infinity. The
    // cursor is already past the number, so the position is that of its last byte.
    if (ec != std::errc() || !std::isfinite(d)) {
      throw JsonReadError("number out of range", here());
    }
    node.type = JsonNode::Type::Float;
    node.float_value = d;
  }

  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t line_start_ = 0;
};

}  // namespace

JsonNode parse_json(std::string_view text) { return Parser(text).document(); }

}  // namespace uruz
