// The one shape of the built-in tools' argument schemas: an object with
// "properties" (each a "type" and a "description"), "required",
// "additionalProperties" false and "examples".
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace uruz::tool_schema {

struct Property {
  std::string name;
  std::string type;
  std::string description;
};

Json object(const std::vector<Property>& properties, const std::vector<std::string>& required, Json examples);

}  // namespace uruz::tool_schema
