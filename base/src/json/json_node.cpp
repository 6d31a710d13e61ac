/*
 * Looks up members of a node and copies whole trees between `JsonNode` and `Json`, recursing once
 * per nesting level. A trip through `Json` drops positions, member order and repeated keys, so
 * errors about those must be raised on the node beforehand. Text enters through `parse_json`,
 * which hands it to a `JsonTextReader`.
 */
#include "json/json_node.hpp"

#include "json/json_text_reader.hpp"

namespace uruz {

// Scans in document order. The pointer refers into `members` and dangles once that vector changes
// or the node is gone.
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
      // A later repeat overwrites an earlier one here, whereas `find` returns the first: for
      // {"a":1,"a":2} this keeps 2 and `find` gives 1.
      for (const auto& member : members) out[member.key] = member.value.to_value();
      return out;
    }
  }
  return nullptr;
}

JsonNode JsonNode::from_value(const Json& value) {
  JsonNode node;
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: node.type = Type::Null; break;
    case Json::value_t::boolean:
      node.type = Type::Bool;
      node.boolean = value.get<bool>();
      break;
    case Json::value_t::number_unsigned:
      node.type = Type::Unsigned;
      node.unsigned_value = value.get<uint64_t>();
      break;
    case Json::value_t::number_integer: {
      auto v = value.get<int64_t>();
      // A non-negative integer becomes Unsigned even when stored as signed, because `read_u64` and
      // its kin refuse a Signed node without looking at its sign.
      if (v >= 0) {
        node.type = Type::Unsigned;
        node.unsigned_value = static_cast<uint64_t>(v);
      } else {
        node.type = Type::Signed;
        node.signed_value = v;
      }
      break;
    }
    case Json::value_t::number_float:
      node.type = Type::Float;
      node.float_value = value.get<double>();
      break;
    case Json::value_t::string:
      node.type = Type::String;
      node.string = value.get<std::string>();
      break;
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

JsonNode parse_json(std::string_view text) { return JsonTextReader(text).document(); }

}  // namespace uruz
