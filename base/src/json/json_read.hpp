// Reading typed records from JSON nodes, with the error texts every record shares:
// "missing field `x`", "duplicate field `x`", "invalid type: <what>, expected <what>",
// "invalid length N, expected ...", "unknown variant `x`, expected one of ...",
// "invalid value: ..., expected ...". Positions come from the node the fault is at.
//
// A record reads from an object (members in any order, unknown members skipped, a
// repeated one refused) or from an array of its member values in declared order
// (unless its shape says it is an object only).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_node.hpp"

namespace uruz {
class JsonTextReader;
}

namespace uruz::json {

// How a member may be left out.
enum class Presence {
  Required,  // never: "missing field"
  Optional,  // from an object (or as null); an array must still hold it
  Defaulted  // from an object and from the end of an array
};

// The short mark of the shape tables of settings, nearly all of whose members
// have defaults: `{{"name", D}, ...}`.
namespace presence_marks {
inline constexpr Presence D = Presence::Defaulted;
}

struct FieldSpec {
  std::string_view name;
  Presence presence = Presence::Required;
  // A second key the member may be given under; giving both is a duplicate.
  std::string_view alias = {};
};

// A shape kept in a function-local static is made with `new` and never freed
// (`static const RecordShape& shape = *new RecordShape{...}`): runtime threads may
// still read it while the process exits and destroys its statics.
struct RecordShape {
  // What an invalid-type error expects, e.g. "struct Message".
  std::string_view expecting;
  std::vector<FieldSpec> fields;
  // The long name of the array form; empty means "<expecting> with N elements".
  std::string_view array_name = {};
  // A record whose format holds it as an object only: the array form is refused
  // as an invalid type. Records read inside it keep their own forms.
  bool object_only = false;
};

// The description of a value in an invalid-type error: "string \"x\"", "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe(const JsonNode& node);

[[noreturn]] void fail(std::string message, const std::optional<JsonReadError::Position>& at);
[[noreturn]] void invalid_type(const JsonNode& node, std::string_view expected);

// Scalars. Each refuses another JSON kind with an invalid-type error.
std::string read_string(const JsonNode& node);
bool read_bool(const JsonNode& node);
uint64_t read_u64(const JsonNode& node);
uint32_t read_u32(const JsonNode& node);
int64_t read_i64(const JsonNode& node);
double read_f64(const JsonNode& node);
float read_f32(const JsonNode& node);
// A machine-sized unsigned integer ("usize" in the error texts).
uint64_t read_usize(const JsonNode& node);
// A file-system path given as a string ("path string" in the error texts).
std::string read_path(const JsonNode& node);

// Null (or a missing member) is absent.
inline bool absent(const JsonNode* node) { return node == nullptr || node->is_null(); }

template <class T, class F>
std::optional<T> read_optional(const JsonNode* node, F read) {
  if (absent(node)) return std::nullopt;
  return read(*node);
}

// A JSON array read item by item.
template <class F>
auto read_list(const JsonNode& node, F read_item) {
  using T = std::decay_t<decltype(read_item(node))>;
  if (!node.is_array()) invalid_type(node, "a sequence");
  std::vector<T> out;
  out.reserve(node.items.size());
  for (const auto& item : node.items) out.push_back(read_item(item));
  return out;
}

std::vector<std::string> read_string_list(const JsonNode& node);

// Walks a record's members in document order and calls `on_field(index, value)` for
// each member of `shape`; `skip` names a member to pass over (the tag of a tagged
// variant) and `array_offset` the array elements before the fields. Afterwards the
// first missing member is reported.
void read_record(const JsonNode& node, const RecordShape& shape,
                 const std::function<void(size_t, const JsonNode&)>& on_field, std::string_view skip = {},
                 size_t array_offset = 0);

// The variant named by an internally tagged record: the member `tag_key` of an
// object, or the first element of an array. Returns its index in `variants`.
size_t read_tag(const JsonNode& node, std::string_view tag_key, std::string_view expecting,
                std::span<const std::string_view> variants);

// The index of a string naming one of `variants` exactly.
size_t read_variant_name(const JsonNode& node, std::span<const std::string_view> variants);

// A fieldless enumeration value: a string naming one of `variants`, or an object
// with a single key naming it and a null value. `expecting` names the enumeration
// in invalid-type errors ("enum StorageBackend").
size_t read_unit_variant(const JsonNode& node, std::string_view expecting, std::span<const std::string_view> variants);

// A JSON object read as a map: `on_entry(key, key_end, value)` for each member in
// document order; a repeated key is passed again (the later value wins in a map).
void read_map(const JsonNode& node,
              const std::function<void(const std::string&, const std::optional<JsonReadError::Position>&,
                                       const JsonNode&)>& on_entry);

// "unknown variant `x`, expected one of `a`, `b`".
std::string unknown_variant_message(std::string_view got, std::span<const std::string_view> variants);

// Runs `read`, moving any error it throws to the end of `node`: for values that are
// read whole before their parts are looked at.
template <class F>
auto at_end_of(const JsonNode& node, F read) -> decltype(read()) {
  try {
    return read();
  } catch (JsonReadError& error) {
    if (node.end) error.set_position(node.end);
    throw;
  }
}

// Reading straight from text, with no node tree: a `TextValue` is the value a
// `JsonTextReader` stands on, `depth` containers deep. Each reader below consumes
// exactly that value and accepts, refuses and reports as its node form does on the
// parsed text; values kept whole (and faults) are read as nodes.
struct TextValue {
  JsonTextReader* reader;
  int depth = 0;
};

JsonNode read_text_node(const TextValue& value);
// The string is moved out of the text's node, not copied.
std::string read_text_string(const TextValue& value);
uint64_t read_text_u64(const TextValue& value);
bool is_text_null(const TextValue& value);

template <class T, class F>
std::optional<T> read_optional(const TextValue& value, F read) {
  if (is_text_null(value)) {
    read_text_node(value);
    return std::nullopt;
  }
  return read(value);
}

// Calls `on_item` for each item of a JSON array; another kind is an invalid type.
void read_items(const TextValue& value, const std::function<void(const TextValue&)>& on_item);

template <class F>
auto read_list(const TextValue& value, F read_item) {
  using T = std::decay_t<decltype(read_item(value))>;
  std::vector<T> out;
  read_items(value, [&](const TextValue& item) { out.push_back(read_item(item)); });
  return out;
}

// A record from an object or from an array of its member values, as the node form
// (no skipped member, no array offset). Shapes hold at most 64 fields.
void read_record(const TextValue& value, const RecordShape& shape,
                 const std::function<void(size_t, const TextValue&)>& on_field);

// Parses text and reads it with `read`.
template <class F>
auto read_text(std::string_view text, F read) -> decltype(read(std::declval<const JsonNode&>())) {
  JsonNode node = parse_json(text);
  return read(node);
}

}  // namespace uruz::json
