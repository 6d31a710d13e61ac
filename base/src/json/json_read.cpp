/*
 * Turns JSON into typed values by two routes: from a parsed `JsonNode`, or straight from the
 * `JsonTextReader` that a `TextValue` points to. Both record readers match members against a
 * `RecordShape` and pass the field's index and value to a callback, which does the storing.
 * Mismatches end in `fail`, which throws a `JsonReadError`, so callbacks may already have stored
 * some fields when a record is refused. On the text route the reader is shared state: a callback
 * must consume exactly its own value, or the next step starts in the wrong place. When a text
 * value has the wrong kind, it is parsed into a node so that the error can describe it.
 */
#include "json/json_read.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "json/json_text_reader.hpp"

namespace uruz::json {

namespace {

// The shortest digits that read back as `v`, written out in plain decimal notation
// (never with an exponent) and with at least one decimal place: 1e20 is
// "100000000000000000000.0", 1e-7 is "0.0000001".
std::string float_text(double v) {
  std::string shortest = fmt::format("{}", v);
  // Infinity and NaN have no digits to shift, so they are returned as formatted.
  if (!std::isfinite(v)) return shortest;
  std::string sign;
  // The sign is set aside so that the positions below count digits only.
  if (!shortest.empty() && shortest[0] == '-') {
    sign = "-";
    shortest.erase(0, 1);
  }
  int exponent = 0;
  if (size_t e = shortest.find_first_of("eE"); e != std::string::npos) {
    exponent = std::stoi(shortest.substr(e + 1));
    shortest.resize(e);
  }
  const size_t dot = shortest.find('.');
  std::string digits = shortest;
  // `point` is how many digits stand before the decimal point, and the exponent shifts it. For
  // 1.5e20 the digits are "15" and `point` is 1 + 20 = 21; for 1e-7 they are "1" and `point` is 1
  // - 7 = -6.
  long point = static_cast<long>(dot == std::string::npos ? shortest.size() : dot);
  if (dot != std::string::npos) digits.erase(dot, 1);
  point += exponent;
  std::string out;
  const long length = static_cast<long>(digits.size());
  // The three cases put the point before, after or inside the digits. With `point` -6, six zeros
  // go between "0." and "1"; with 21 and two digits, 19 zeros and ".0" follow "15"; 12.5 has
  // `point` 2 and splits into "12" and "5".
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= length) {
    out = digits + std::string(static_cast<size_t>(point - length), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return sign + out;
}

// Escapes just the quote, the backslash and the newline, which keeps a message on one line at a
// newline; other control characters pass through unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Invalid-type errors of a scalar are found after reading it; of a container, before.
std::optional<JsonReadError::Position> type_error_position(const JsonNode& node) {
  // A node made by `from_value` has neither position, and the error then carries none.
  if (node.is_array() || node.is_object()) return node.begin;
  return node.end;
}

}  // namespace

std::string describe(const JsonNode& node) {
  switch (node.type) {
    case JsonNode::Type::Null: return "null";
    case JsonNode::Type::Bool: return fmt::format("boolean `{}`", node.boolean ? "true" : "false");
    case JsonNode::Type::Unsigned: return fmt::format("integer `{}`", node.unsigned_value);
    case JsonNode::Type::Signed: return fmt::format("integer `{}`", node.signed_value);
    case JsonNode::Type::Float: return fmt::format("floating point `{}`", float_text(node.float_value));
    case JsonNode::Type::String: return "string " + quoted(node.string);
    case JsonNode::Type::Array: return "sequence";
    case JsonNode::Type::Object: return "map";
  }
  return "value";
}

void fail(std::string message, const std::optional<JsonReadError::Position>& at) {
  throw JsonReadError(std::move(message), at);
}

void invalid_type(const JsonNode& node, std::string_view expected) {
  fail(fmt::format("invalid type: {}, expected {}", describe(node), expected), type_error_position(node));
}

std::string read_string(const JsonNode& node) {
  if (!node.is_string()) invalid_type(node, "a string");
  return node.string;
}

bool read_bool(const JsonNode& node) {
  if (node.type != JsonNode::Type::Bool) invalid_type(node, "a boolean");
  return node.boolean;
}

// A negative number is the right kind but out of range, hence "invalid value" rather than "invalid
// type". A float is refused even when it is whole, such as 5.0.
uint64_t read_u64(const JsonNode& node) {
  if (node.type == JsonNode::Type::Unsigned) return node.unsigned_value;
  if (node.type == JsonNode::Type::Signed)
    fail(fmt::format("invalid value: integer `{}`, expected u64", node.signed_value), node.end);
  invalid_type(node, "u64");
}

// Differs from `read_u64` only in the type named in its errors, so a change to the rules of one
// belongs in the other.
uint64_t read_usize(const JsonNode& node) {
  if (node.type == JsonNode::Type::Unsigned) return node.unsigned_value;
  if (node.type == JsonNode::Type::Signed)
    fail(fmt::format("invalid value: integer `{}`, expected usize", node.signed_value), node.end);
  invalid_type(node, "usize");
}

std::string read_path(const JsonNode& node) {
  if (!node.is_string()) invalid_type(node, "path string");
  // The system would take the path cut at the NUL.
  if (node.string.find('\0') != std::string::npos)
    fail("invalid value: a path must not contain a NUL character (U+0000)", node.end);
  return node.string;
}

uint32_t read_u32(const JsonNode& node) {
  if (node.type == JsonNode::Type::Unsigned) {
    // Checked before the cast, which would silently wrap: 4294967296 would become 0.
    if (node.unsigned_value > std::numeric_limits<uint32_t>::max())
      fail(fmt::format("invalid value: integer `{}`, expected u32", node.unsigned_value), node.end);
    return static_cast<uint32_t>(node.unsigned_value);
  }
  if (node.type == JsonNode::Type::Signed)
    fail(fmt::format("invalid value: integer `{}`, expected u32", node.signed_value), node.end);
  invalid_type(node, "u32");
}

int64_t read_i64(const JsonNode& node) {
  if (node.type == JsonNode::Type::Signed) return node.signed_value;
  if (node.type == JsonNode::Type::Unsigned) {
    // 9223372036854775807 is the largest value accepted; one more would turn negative in the cast.
    if (node.unsigned_value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      fail(fmt::format("invalid value: integer `{}`, expected i64", node.unsigned_value), node.end);
    return static_cast<int64_t>(node.unsigned_value);
  }
  invalid_type(node, "i64");
}

// Integers are accepted and may lose precision: above 2^53 not each one has a double, so
// 9007199254740993 reads as 9007199254740992.
double read_f64(const JsonNode& node) {
  switch (node.type) {
    case JsonNode::Type::Float: return node.float_value;
    case JsonNode::Type::Unsigned: return static_cast<double>(node.unsigned_value);
    case JsonNode::Type::Signed: return static_cast<double>(node.signed_value);
    default: invalid_type(node, "f64");
  }
}

// Rounds to the nearest float without an error; for integers this starts above 2^24, where
// 16777217 reads as 16777216.
float read_f32(const JsonNode& node) {
  switch (node.type) {
    case JsonNode::Type::Float: return static_cast<float>(node.float_value);
    case JsonNode::Type::Unsigned: return static_cast<float>(node.unsigned_value);
    case JsonNode::Type::Signed: return static_cast<float>(node.signed_value);
    default: invalid_type(node, "f32");
  }
}

std::vector<std::string> read_string_list(const JsonNode& node) { return read_list(node, read_string); }

std::string unknown_variant_message(std::string_view got, std::span<const std::string_view> variants) {
  std::string expected;
  // Returns early because this wording has no "expected" part.
  if (variants.empty()) {
    expected = "there are no variants";
    return fmt::format("unknown variant `{}`, {}", got, expected);
  }
  if (variants.size() == 1) {
    expected = fmt::format("`{}`", variants[0]);
  } else if (variants.size() == 2) {
    expected = fmt::format("`{}` or `{}`", variants[0], variants[1]);
  } else {
    expected = "one of ";
    for (size_t i = 0; i < variants.size(); ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", variants[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", got, expected);
}

// The result is a position in `variants`, so reordering that list changes what callers receive.
// The comparison is exact, case included.
size_t read_variant_name(const JsonNode& node, std::span<const std::string_view> variants) {
  if (!node.is_string()) invalid_type(node, "variant identifier");
  for (size_t i = 0; i < variants.size(); ++i)
    if (variants[i] == node.string) return i;
  fail(unknown_variant_message(node.string, variants), node.end);
}

size_t read_unit_variant(const JsonNode& node, std::string_view expecting, std::span<const std::string_view> variants) {
  if (node.is_string()) return read_variant_name(node, variants);
  if (!node.is_object()) invalid_type(node, expecting);
  // Repeated members count separately, so {"a":null,"a":null} is refused here as two members.
  if (node.members.size() != 1) fail("invalid value: map, expected map with a single key", node.begin);
  const auto& member = node.members.front();
  // `variants.size()` is no valid index and so marks "not found" until a name matches.
  size_t index = variants.size();
  for (size_t i = 0; i < variants.size(); ++i)
    if (variants[i] == member.key) index = i;
  if (index == variants.size()) fail(unknown_variant_message(member.key, variants), member.key_end);
  // A payload is refused: {"a":5} fails with "invalid type: integer `5`, expected unit variant".
  if (!member.value.is_null()) invalid_type(member.value, "unit variant");
  return index;
}

void read_map(const JsonNode& node,
              const std::function<void(const std::string&, const std::optional<JsonReadError::Position>&,
                                       const JsonNode&)>& on_entry) {
  if (!node.is_object()) invalid_type(node, "a map");
  for (const auto& member : node.members) on_entry(member.key, member.key_end, member.value);
}

void read_record(const JsonNode& node, const RecordShape& shape,
                 const std::function<void(size_t, const JsonNode&)>& on_field, std::string_view skip,
                 size_t array_offset) {
  const size_t count = shape.fields.size();
  if (node.is_array() && !shape.object_only) {
    // The sizes are unsigned, so an array shorter than the offset must be caught here; 1 - 2 would
    // otherwise wrap to a huge count.
    const size_t given = node.items.size() >= array_offset ? node.items.size() - array_offset : 0;
    for (size_t i = 0; i < count; ++i) {
      if (i >= given) {
        // Only trailing defaulted members may be left off an array.
        bool rest_defaulted = true;
        // Looks at all the fields from `i` on. With one item for the presences Required,
        // Defaulted, Defaulted the record ends here at `i` = 1; were the last one Optional, the
        // array would be refused.
        for (size_t j = i; j < count; ++j)
          if (shape.fields[j].presence != Presence::Defaulted) rest_defaulted = false;
        if (rest_defaulted) return;
        std::string name = shape.array_name.empty()
                               ? fmt::format("{} with {} element{}", shape.expecting, count, count == 1 ? "" : "s")
                               : std::string(shape.array_name);
        fail(fmt::format("invalid length {}, expected {}", i + array_offset, name), node.close);
      }
      on_field(i, node.items[i + array_offset]);
    }
    // Surplus items are refused only after the fields were read, so an error inside a field is
    // reported first.
    if (given > count)
      fail(fmt::format("invalid length {}, expected fewer elements in array", node.items.size()), node.close);
    return;
  }
  if (!node.is_object()) invalid_type(node, shape.expecting);

  // One mark per field, not per key, so a name and its alias share it and giving both counts as a
  // repeat.
  std::vector<bool> seen(count, false);
  for (const auto& member : node.members) {
    // Comes before the field search, so a field with the same name would not receive this member
    // and, if Required, would be reported missing.
    if (!skip.empty() && member.key == skip) continue;
    for (size_t i = 0; i < count; ++i) {
      const auto& field = shape.fields[i];
      // The test for an empty alias matters: without it a member whose key is "" would match the
      // first field that has no alias.
      if (field.name != member.key && (field.alias.empty() || field.alias != member.key)) continue;
      if (seen[i]) fail(fmt::format("duplicate field `{}`", field.name), member.key_end);
      seen[i] = true;
      on_field(i, member.value);
      break;
    }
  }
  // Optional and Defaulted fields that were left out get no `on_field` call, so the caller's
  // record must already hold their default.
  for (size_t i = 0; i < count; ++i)
    if (!seen[i] && shape.fields[i].presence == Presence::Required)
      fail(fmt::format("missing field `{}`", shape.fields[i].name), node.close);
}

// Reads the tag alone. The `read_record` call for the chosen variant must then pass over it, with
// `skip` set to `tag_key` for an object and `array_offset` 1 for an array.
size_t read_tag(const JsonNode& node, std::string_view tag_key, std::string_view expecting,
                std::span<const std::string_view> variants) {
  if (node.is_array()) {
    if (node.items.empty())
      fail(fmt::format("invalid length 0, expected tuple struct {} with at least 1 element", expecting), node.close);
    return read_variant_name(node.items[0], variants);
  }
  if (!node.is_object()) invalid_type(node, expecting);
  // `find` gives the first match, so with a repeated tag the first one decides.
  const JsonNode* tag = node.find(tag_key);
  if (!tag) fail(fmt::format("missing field `{}`", tag_key), node.close);
  return read_variant_name(*tag, variants);
}

JsonNode read_text_node(const TextValue& value) { return value.reader->value(value.depth); }

std::string read_text_string(const TextValue& value) {
  JsonNode node = read_text_node(value);
  if (!node.is_string()) invalid_type(node, "a string");
  return std::move(node.string);
}

uint64_t read_text_u64(const TextValue& value) { return read_u64(read_text_node(value)); }

// One character is enough, as null is the only JSON value that starts with "n". Nothing is
// consumed: `read_optional` still has to read the null to move past it.
bool is_text_null(const TextValue& value) { return !value.reader->at_end() && value.reader->peek() == 'n'; }

void read_items(const TextValue& value, const std::function<void(const TextValue&)>& on_item) {
  JsonTextReader& reader = *value.reader;
  // The value is parsed first so that the error can name what was found; a syntax fault inside it
  // is thrown by that parse instead.
  if (reader.at_end() || reader.peek() != '[') invalid_type(read_text_node(value), "a sequence");
  JsonReadError::Position close;
  // False means an empty array, so there is no item to read.
  if (!reader.enter_array(value.depth, close)) return;
  do {
    reader.before_item();
    // Items lie one container deeper. `on_item` must consume the whole item, because `next_item`
    // carries on from where it leaves the reader.
    on_item(TextValue{&reader, value.depth + 1});
  } while (reader.next_item(close));
}

namespace {

// Returns the field count for an unknown key, which callers must test before using the result as
// an index.
size_t field_index(const RecordShape& shape, std::string_view key) {
  for (size_t i = 0; i < shape.fields.size(); ++i) {
    const auto& field = shape.fields[i];
    if (field.name == key || (!field.alias.empty() && field.alias == key)) return i;
  }
  return shape.fields.size();
}

// The array form: items are the fields in declared order; only trailing defaulted
// fields may be left off, and no item may be left over.
void read_record_items(const TextValue& value, const RecordShape& shape,
                       const std::function<void(size_t, const TextValue&)>& on_field) {
  JsonTextReader& reader = *value.reader;
  const size_t count = shape.fields.size();
  JsonReadError::Position close;
  size_t given = 0;
  if (reader.enter_array(value.depth, close)) {
    do {
      reader.before_item();
      const TextValue item{&reader, value.depth + 1};
      // Surplus items are skipped but still counted, so that the error can give the full length:
      // five items for two fields report "invalid length 5", as the node form does.
      if (given < count) on_field(given, item);
      else reader.skip_value(item.depth);
      ++given;
    } while (reader.next_item(close));
  }
  if (given > count) fail(fmt::format("invalid length {}, expected fewer elements in array", given), close);
  // Starts at the first field without an item, and a single one that is not Defaulted refuses the
  // array. The length is known only once the closing bracket is reached, so `on_field` has already
  // run for the items given.
  for (size_t j = given; j < count; ++j) {
    if (shape.fields[j].presence == Presence::Defaulted) continue;
    std::string name = shape.array_name.empty()
                           ? fmt::format("{} with {} element{}", shape.expecting, count, count == 1 ? "" : "s")
                           : std::string(shape.array_name);
    fail(fmt::format("invalid length {}, expected {}", given, name), close);
  }
}

}  // namespace

void read_record(const TextValue& value, const RecordShape& shape,
                 const std::function<void(size_t, const TextValue&)>& on_field) {
  JsonTextReader& reader = *value.reader;
  const size_t count = shape.fields.size();
  // `seen` below has one bit per field in a 64-bit integer, and shifting by 64 or more would be
  // undefined.
  if (count > 64) fail(fmt::format("{} has too many fields to read from text", shape.expecting), reader.here());
  // NUL stands for the end of the text; it matches neither bracket, so that case falls through to
  // the error below.
  const char lead = reader.at_end() ? '\0' : reader.peek();
  if (lead == '[' && !shape.object_only) return read_record_items(value, shape, on_field);
  if (lead != '{') invalid_type(read_text_node(value), shape.expecting);

  uint64_t seen = 0;
  JsonReadError::Position close, key_end;
  if (reader.enter_object(value.depth, close)) {
    do {
      // The key has to be read before its value, and `key_end` is kept for the duplicate error.
      const size_t i = field_index(shape, reader.member_key(key_end));
      const TextValue member{&reader, value.depth + 1};
      if (i == count) {
        // An unknown member's value must still be consumed. `continue` in a do-while jumps to the
        // condition, so `next_member` runs for this member too.
        reader.skip_value(member.depth);
        continue;
      }
      // Field 0 uses bit 1, field 3 uses bit 8. The test comes before `on_field`, so a repeated
      // member is refused without its value being read.
      const uint64_t bit = uint64_t{1} << i;
      if (seen & bit) fail(fmt::format("duplicate field `{}`", shape.fields[i].name), key_end);
      seen |= bit;
      on_field(i, member);
    } while (reader.next_member(close));
  }
  // Waits for the end of the object, since members may come in any order; the first missing
  // Required field in declared order is the one reported.
  for (size_t i = 0; i < count; ++i)
    if (!(seen & (uint64_t{1} << i)) && shape.fields[i].presence == Presence::Required)
      fail(fmt::format("missing field `{}`", shape.fields[i].name), close);
}

}  // namespace uruz::json
