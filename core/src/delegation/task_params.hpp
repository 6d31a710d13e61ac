// The arguments of one delegated task: which agent type runs it, its label, the
// child's prompt and its run switches. Read from the model's tool arguments (an
// object, or an array of the values in field order), with the JSON Schema the
// model is offered. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json.hpp"

namespace uruz {

class JsonNode;

struct TaskParams {
  std::string agent;
  std::string description;
  std::string prompt;
  bool background = false;
  std::optional<uint64_t> max_steps;  // null is unset
  bool permissive = false;
};

// An object (unknown keys skipped, a repeated one refused) or an array of five or
// six values. `background` and `permissive` must be booleans, `max_steps` a
// non-negative integer or null. Throws JsonReadError.
TaskParams task_params_from_json(const JsonNode& node);

// The parameters of the `task` tool.
Json task_params_schema();

}  // namespace uruz
