/*
 * Builds the JSON object describing a tool's arguments; properties are keyed by name, so a second
 * property of the same name would replace the first.
 */
#include "tools/builtin/schema.hpp"

namespace uruz::tool_schema {

Json object(const std::vector<Property>& properties, const std::vector<std::string>& required, Json examples) {
  Json props = Json::object();
  for (const auto& p : properties) props[p.name] = Json{{"type", p.type}, {"description", p.description}};
  return Json{{"type", "object"},
              {"properties", std::move(props)},
              {"required", required},
              {"additionalProperties", false},
              {"examples", std::move(examples)}};
}

}  // namespace uruz::tool_schema
