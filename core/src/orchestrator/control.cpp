/*
 * Names control signals and writes them as flat JSON objects with the kind under "type".
 */
#include "orchestrator/control.hpp"

namespace uruz {

std::string_view ControlSignal::type() const {
  static constexpr std::string_view kNames[] = {"pause", "resume", "cancel", "adjust_params", "inject_prompt"};
  // The variant index picks the name, so kNames must keep the order of ControlSignal::Value:
  // AdjustParams is index 3, "adjust_params".
  return kNames[value.index()];
}

void to_json(Json& out, const ControlSignal& signal) {
  out = Json{{"type", signal.type()}};
  if (const auto* a = std::get_if<ControlSignal::AdjustParams>(&signal.value)) {
    if (a->max_steps) out["max_steps"] = *a->max_steps;
    if (a->timeout_ms) out["timeout_ms"] = *a->timeout_ms;
  } else if (const auto* i = std::get_if<ControlSignal::InjectPrompt>(&signal.value)) {
    out["prompt"] = i->prompt;
  }
}

}  // namespace uruz
