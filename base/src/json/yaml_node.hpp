// YAML documents (front matter of definition files) as record-reader nodes, so
// records read from YAML share the JSON readers and their error texts. Plain
// scalars are typed as YAML 1.2 core-schema values (null, booleans, integers,
// floats, otherwise strings); quoted scalars are always strings. Nodes carry the
// line and column of each value and keep repeated keys.
//
// Aliases are expanded into copies, so every conversion carries a bound: at most
// kMaxYamlNodes nodes (keys count as nodes), kMaxYamlText bytes of scalar and key
// text, and JsonTextReader::kMaxDepth levels of nesting; past any of them it throws
// JsonReadError "YAML document expands to more than {} nodes", "... more than {}
// bytes of text" or "recursion limit exceeded", with the place where it stopped.
#pragma once

#include <string>
#include <string_view>

#include "json/json.hpp"
#include "json/json_node.hpp"

namespace YAML {
class Node;
}

namespace uruz {

inline constexpr size_t kMaxYamlNodes = 100000;
inline constexpr size_t kMaxYamlText = size_t{16} << 20;

JsonNode yaml_to_node(const YAML::Node& node);

// Parses one YAML document; throws JsonReadError with the line and column of a
// syntax fault or of the place where a bound above was passed.
JsonNode parse_yaml(std::string_view text);

// A block-style YAML document of a JSON value, members in their order.
std::string to_yaml_text(const OrderedJson& value);

}  // namespace uruz
