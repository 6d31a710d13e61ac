/*
 * Sorts parsed messages, turns ids into the strings requests are matched under, and builds and
 * reads parts of an envelope. Parsed ids and ids salvaged from raw text go through the same
 * `id_key`, so both find the same waiting request. The salvage path walks the raw text with
 * `Scan`, gives up when the text ends too early, and hands only the id's own bytes to the parser.
 */
#include "jsonrpc/envelope.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "json/json_node.hpp"
#include "json/json_read.hpp"

namespace uruz::jsonrpc {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A cursor over text that may end anywhere: every step reports whether it could go on.
struct Scan {
  std::string_view text;
  size_t at = 0;

  bool more() const { return at < text.size(); }
  char peek() const { return text[at]; }
  void skip_space() {
    while (more() && is_space(peek())) ++at;
  }
  // Past a string whose opening quote is at `at`; false when the text ends first.
  bool skip_string() {
    // A backslash also skips the character after it, so an escaped quote does not end the string.
    // `at` may then pass the end by one, which `more` still takes as the end.
    for (++at; more(); ++at) {
      if (peek() == '\\') {
        ++at;
        continue;
      }
      if (peek() == '"') {
        ++at;
        return true;
      }
    }
    return false;
  }
  // Past one value of any depth; counting brackets needs no stack, as the text
  // is only skipped, not checked.
  bool skip_value() {
    if (!more()) return false;
    if (peek() == '"') return skip_string();
    if (peek() == '{' || peek() == '[') {
      // Both bracket kinds share one count, and strings are skipped whole so that brackets inside
      // them do not count: `{"a":[1]}` goes 1, 2, 1, 0 and ends there.
      size_t depth = 0;
      while (more()) {
        const char c = peek();
        if (c == '"') {
          if (!skip_string()) return false;
          continue;
        }
        ++at;
        if (c == '{' || c == '[') ++depth;
        else if ((c == '}' || c == ']') && --depth == 0) return true;
      }
      return false;
    }
    const size_t start = at;
    while (more() && !is_space(peek()) && peek() != ',' && peek() != '}' && peek() != ']') ++at;
    // A bare value must be followed by something: in a text cut at `{"id":12` the number may have
    // been 123, and a shortened id could name the wrong request.
    return at > start && more();
  }
};

int32_t read_code(const JsonNode& node) {
  if (node.type == JsonNode::Type::Unsigned) {
    if (node.unsigned_value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
      json::fail(fmt::format("invalid value: integer `{}`, expected i32", node.unsigned_value), node.end);
    return static_cast<int32_t>(node.unsigned_value);
  }
  if (node.type == JsonNode::Type::Signed) {
    if (node.signed_value < std::numeric_limits<int32_t>::min())
      json::fail(fmt::format("invalid value: integer `{}`, expected i32", node.signed_value), node.end);
    return static_cast<int32_t>(node.signed_value);
  }
  json::invalid_type(node, "i32");
}

}  // namespace

MessageKind kind_of(const JsonNode& message) {
  if (!message.is_object()) return MessageKind::Other;
  // "method" is looked for first, so it outranks a "result" or "error" beside it.
  if (message.find("method")) {
    const JsonNode* id = message.find("id");
    return id && !id->is_null() ? MessageKind::Request : MessageKind::Notification;
  }
  for (const char* member : {"jsonrpc", "id", "result", "error"})
    if (message.find(member)) return MessageKind::Response;
  return MessageKind::Other;
}

std::optional<std::string> id_key(const JsonNode& id) {
  switch (id.type) {
    case JsonNode::Type::Unsigned: return std::to_string(id.unsigned_value);
    case JsonNode::Type::Signed: return std::to_string(id.signed_value);
    case JsonNode::Type::String: return to_text(Json(id.string));
    default: return std::nullopt;
  }
}

std::string id_key(uint64_t id) { return std::to_string(id); }

std::optional<std::string> salvage_id(std::string_view text) {
  Scan scan{text};
  scan.skip_space();
  if (!scan.more() || scan.peek() != '{') return std::nullopt;
  ++scan.at;
  while (true) {
    scan.skip_space();
    if (!scan.more() || scan.peek() != '"') return std::nullopt;
    const size_t key_start = scan.at;
    if (!scan.skip_string()) return std::nullopt;
    // The key is compared as raw text with its quotes, so an "id" spelled with escapes is passed
    // over. The first match settles the result; ids nested in other values are skipped with them.
    const bool is_id = text.substr(key_start, scan.at - key_start) == "\"id\"";
    scan.skip_space();
    if (!scan.more() || scan.peek() != ':') return std::nullopt;
    ++scan.at;
    scan.skip_space();
    const size_t value_start = scan.at;
    if (!scan.skip_value()) return std::nullopt;
    if (is_id) {
      try {
        return id_key(parse_json(text.substr(value_start, scan.at - value_start)));
      } catch (const JsonReadError&) {
        return std::nullopt;
      }
    }
    scan.skip_space();
    if (!scan.more() || scan.peek() != ',') return std::nullopt;
    ++scan.at;
  }
}

std::string envelope_text(std::string_view jsonrpc, std::string_view id_json, std::string_view method,
                          const Json* params) {
  std::string out = "{\"jsonrpc\":";
  out += to_text(Json(std::string(jsonrpc)));
  // `id_json` goes in verbatim, so it must already be JSON text, with the quotes for a string id.
  if (!id_json.empty()) {
    out += ",\"id\":";
    out += id_json;
  }
  out += ",\"method\":";
  out += to_text(Json(std::string(method)));
  if (params) {
    out += ",\"params\":";
    out += to_text(*params);
  }
  out += '}';
  return out;
}

ErrorObject error_object_from_json(const JsonNode& node, const char* record) {
  const json::RecordShape shape{record, {{"code"}, {"message"}, {"data", json::Presence::Optional}}};
  ErrorObject out;
  // `i` is the member's place in `shape`, so the cases must keep its order. A null "data" reads as
  // absent.
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.code = read_code(v); break;
      case 1: out.message = json::read_string(v); break;
      case 2:
        if (!v.is_null()) out.data = v.to_value();
        break;
    }
  });
  return out;
}

}  // namespace uruz::jsonrpc
