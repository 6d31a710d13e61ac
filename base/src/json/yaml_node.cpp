/*
 * Turns yaml-cpp node trees into JsonNode trees, and JSON values back into YAML text. Conversion
 * goes depth first, with one budget passed by reference through the whole recursion, so that
 * repeated aliases add up instead of each starting afresh. Unquoted scalars get their type from a
 * single function, which the writer also consults to decide which strings need quotes.
 */
#include "json/yaml_node.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "json/json_text_reader.hpp"

namespace uruz {
namespace {

// yaml-cpp counts lines and columns from zero. The line is moved to start at one, while the column
// stays the number of characters before the mark, as JsonTextReader::here() gives it.
JsonNode::Position position_of(const YAML::Mark& mark) {
  return JsonNode::Position{static_cast<size_t>(mark.line) + 1, static_cast<size_t>(mark.column)};
}

// Leaves the node untouched when it returns false, so the caller can try the next type. Leading
// zeros are allowed and the number stays decimal: `007` is 7.
bool parse_int(const std::string& text, JsonNode& out) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Digits too large for uint64_t are not an integer here, and plain_scalar then lets parse_float
  // take them.
  if (error != std::errc() || end != digits.data() + digits.size()) return false;
  if (!negative) {
    out.type = JsonNode::Type::Unsigned;
    out.unsigned_value = value;
    return true;
  }
  if (value > static_cast<uint64_t>(INT64_MAX) + 1) return false;
  out.type = JsonNode::Type::Signed;
  // The magnitude 2^63 is valid only as INT64_MIN. It is handled apart because it has no positive
  // int64_t that could be negated.
  out.signed_value = value == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(value);
  return true;
}

bool parse_float(const std::string& text, JsonNode& out) {
  if (text == ".inf" || text == ".Inf" || text == ".INF" || text == "+.inf") {
    out.float_value = INFINITY;
  } else if (text == "-.inf" || text == "-.Inf" || text == "-.INF") {
    out.float_value = -INFINITY;
  } else if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    out.float_value = NAN;
  } else {
    // std::from_chars would accept words such as `inf` and `nan`, which are plain strings in YAML,
    // so only digits, signs, points and exponent letters get through to it.
    if (text.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
    if (text.find_first_of("0123456789") == std::string::npos) return false;
    double value = 0;
    // std::from_chars takes no leading plus sign, so it is stepped over. The whole text must be
    // used up: `1.2.3` stops at the second point and stays a string.
    auto [end, error] = std::from_chars(text.data() + (text[0] == '+' ? 1 : 0), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return false;
    out.float_value = value;
  }
  out.type = JsonNode::Type::Float;
  return true;
}

// The order of the tests decides the type: integers come before floats, as parse_float would also
// accept `42`. Whatever matches nothing is kept as a string.
void plain_scalar(const std::string& text, JsonNode& out) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    out.type = JsonNode::Type::Null;
  } else if (text == "true" || text == "True" || text == "TRUE") {
    out.type = JsonNode::Type::Bool;
    out.boolean = true;
  } else if (text == "false" || text == "False" || text == "FALSE") {
    out.type = JsonNode::Type::Bool;
    out.boolean = false;
  } else if (!parse_int(text, out) && !parse_float(text, out)) {
    out.type = JsonNode::Type::String;
    out.string = text;
  }
}

void emit(YAML::Emitter& out, const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [key, item] : value.items()) {
        out << YAML::Key << key << YAML::Value;
        emit(out, item);
      }
      out << YAML::EndMap;
      break;
    case OrderedJson::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& item : value) emit(out, item);
      out << YAML::EndSeq;
      break;
    case OrderedJson::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      // A string that would read back as another type is quoted.
      JsonNode probe;
      // Asking the reader's own typing function keeps both directions in step. The strings `true`,
      // `12` and the empty string get quotes, and `abc` passes this test without them.
      plain_scalar(text, probe);
      if (probe.type != JsonNode::Type::String) out << YAML::DoubleQuoted;
      out << text;
      break;
    }
    case OrderedJson::value_t::boolean: out << (value.get<bool>() ? "true" : "false"); break;
    case OrderedJson::value_t::null: out << YAML::Null; break;
    default: out << value.dump(); break;
  }
}

}  // namespace

namespace {

// What one conversion may build. yaml-cpp keeps an alias as a second reference to
// its anchor's node, so a small document can name a tree of billions of nodes, or
// one that contains itself; building it node by node has to stop early.
struct Budget {
  size_t nodes = 0;
  size_t text = 0;
};

[[noreturn]] void refuse(const YAML::Node& node, std::string message) {
  std::optional<JsonNode::Position> at;
  if (node.Mark().line >= 0) at = position_of(node.Mark());
  throw JsonReadError(std::move(message), at);
}

void count(Budget& budget, const YAML::Node& node, size_t text) {
  if (++budget.nodes > kMaxYamlNodes)
    refuse(node, fmt::format("YAML document expands to more than {} nodes", kMaxYamlNodes));
  budget.text += text;
  if (budget.text > kMaxYamlText)
    refuse(node, fmt::format("YAML document expands to more than {} bytes of text", kMaxYamlText));
}

JsonNode convert(const YAML::Node& node, int depth, Budget& budget) {
  // A node that holds itself through an alias nests without end.
  if (depth >= JsonTextReader::kMaxDepth) refuse(node, "recursion limit exceeded");
  JsonNode out;
  const YAML::Mark mark = node.Mark();
  // A node has just one mark, so it serves for all three positions; closing brackets have no place
  // of their own.
  if (mark.line >= 0) out.begin = out.end = out.close = position_of(mark);
  // Charged before any child is built, so the conversion stops at the bound rather than after
  // passing it. An alias is charged in full each time it is met: a 1,000-byte scalar with ten
  // aliases costs 11,000 bytes.
  count(budget, node, node.IsScalar() ? node.Scalar().size() : 0);
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      out.type = JsonNode::Type::Array;
      for (const auto& item : node) out.items.push_back(convert(item, depth + 1, budget));
      break;
    case YAML::NodeType::Map:
      out.type = JsonNode::Type::Object;
      for (auto it = node.begin(); it != node.end(); ++it) {
        JsonNode::Member member;
        // Keys are taken as their text and never typed, so `1: a` gives the key "1".
        member.key = it->first.Scalar();
        count(budget, it->first, member.key.size());
        if (it->first.Mark().line >= 0) member.key_end = position_of(it->first.Mark());
        member.value = convert(it->second, depth + 1, budget);
        out.members.push_back(std::move(member));
      }
      break;
    case YAML::NodeType::Scalar:
      // yaml-cpp gives quoted scalars the tag "!", which is how "42" in quotes stays a string
      // while a bare 42 becomes a number.
      if (node.Tag() == "!") {
        out.type = JsonNode::Type::String;
        out.string = node.Scalar();
      } else {
        plain_scalar(node.Scalar(), out);
      }
      break;
    default: out.type = JsonNode::Type::Null; break;
  }
  return out;
}

}  // namespace

// Each call starts with a new budget, so the bounds apply to one conversion and not to a series of
// them.
JsonNode yaml_to_node(const YAML::Node& node) {
  Budget budget;
  return convert(node, 0, budget);
}

JsonNode parse_yaml(std::string_view text) {
  try {
    return yaml_to_node(YAML::Load(std::string(text)));
  } catch (const YAML::Exception& error) {
    std::optional<JsonNode::Position> at;
    // yaml-cpp marks an unknown place with a negative line, in which case the error goes out
    // without a position.
    if (error.mark.line >= 0) at = position_of(error.mark);
    throw JsonReadError(error.msg, at);
  }
}

std::string to_yaml_text(const OrderedJson& value) {
  YAML::Emitter out;
  emit(out, value);
  // The emitter does not end the document with a newline, so one is added.
  return std::string(out.c_str()) + "\n";
}

}  // namespace uruz
