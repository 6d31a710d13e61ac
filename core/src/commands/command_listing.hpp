// One line of a command list: what a registered command says about itself.
#pragma once

#include <optional>
#include <string>

#include "json/json.hpp"

namespace uruz {

struct CommandListing {
  std::string name;
  std::string description;
  std::optional<std::string> usage;
};

OrderedJson to_json(const CommandListing& listing);

}  // namespace uruz
