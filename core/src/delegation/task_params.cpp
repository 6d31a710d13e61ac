/*
 * Converts a model's tool arguments into TaskParams and builds the JSON Schema that tells the
 * model what to send. The reader drives a field table by position, while the schema names the same
 * fields by hand, so a change to one has to be repeated in the other.
 */
#include "delegation/task_params.hpp"

#include "json/json_node.hpp"
#include "json/json_read.hpp"

namespace uruz {

TaskParams task_params_from_json(const JsonNode& node) {
  using json::Presence;
  // The table's order is the contract with the switch below, which receives the field's index, and
  // it also fixes the order of values in the array form. The object is deliberately never freed,
  // so it stays usable during static destruction at exit.
  static const json::RecordShape& kShape = *new json::RecordShape{"struct TaskParams",
                                                                  {{"agent"},
                                                                   {"description"},
                                                                   {"prompt"},
                                                                   {"background", Presence::Optional},
                                                                   {"max_steps", Presence::Optional},
                                                                   {"permissive", Presence::Defaulted}}};
  TaskParams params;
  // Fields that are not delivered keep their TaskParams defaults. For example, ["plan", "Outline",
  // "Plan the change", false, null] has five values: max_steps stays unset and permissive stays
  // false.
  json::read_record(node, kShape, [&](size_t field, const JsonNode& value) {
    switch (field) {
      case 0: params.agent = json::read_string(value); break;
      case 1: params.description = json::read_string(value); break;
      case 2: params.prompt = json::read_string(value); break;
      case 3: params.background = json::read_bool(value); break;
      // Null becomes an empty optional, which lets the agent definition's limit apply later; 0 is
      // a set value and does not.
      case 4: params.max_steps = json::read_optional<uint64_t>(&value, json::read_usize); break;
      case 5: params.permissive = json::read_bool(value); break;
    }
  });
  return params;
}

Json task_params_schema() {
  auto text = [](const char* description) { return Json{{"type", "string"}, {"description", description}}; };
  // The stated default of false has to match the initialisers in TaskParams, which are what an
  // omitted switch really gets.
  auto flag = [](const char* description) {
    return Json{{"type", "boolean"}, {"description", description}, {"default", false}};
  };
  Json properties{
      {"agent", text("Required. Canonical agent type to use (for example: explore, general, plan). Always provide "
                     "this exact field name: 'agent'.")},
      {"description", text("Required. Short task label for display and tracking. Always provide this exact field "
                           "name: 'description'.")},
      {"prompt", text("Required. Detailed instruction for the delegated subagent. Always provide this exact field "
                      "name: 'prompt'.")},
      {"background", flag("Optional. Run the task in the background. Default: false.")},
      {"max_steps", {{"type", "integer"}, {"description", "Optional. Maximum number of steps for this task."}}},
      {"permissive", flag("Optional. Allow tool execution without confirmation. Default: false.")}};
  Json examples = Json::array({Json{{"agent", "explore"},
                                    {"description", "Find Rust files"},
                                    {"prompt", "Search the workspace for Rust files and summarize the layout."}},
                               Json{{"agent", "general"},
                                    {"description", "Investigate test failure"},
                                    {"prompt", "Inspect the failing tests and explain the root cause."},
                                    {"max_steps", 6},
                                    {"permissive", true}}});
  // The required list matches the three table entries without a presence mark. The schema forbids
  // extra properties, though the reader skips unknown keys, so it asks more of the model than
  // parsing enforces.
  return Json{{"type", "object"},
              {"additionalProperties", false},
              {"properties", std::move(properties)},
              {"required", Json::array({"agent", "description", "prompt"})},
              {"examples", std::move(examples)}};
}

}  // namespace uruz
