// The instructions a caller sends to a running sub-agent. A plain value; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.hpp"

namespace uruz {

struct ControlSignal {
  struct Pause {
    bool operator==(const Pause&) const = default;
  };
  struct Resume {
    bool operator==(const Resume&) const = default;
  };
  struct Cancel {
    bool operator==(const Cancel&) const = default;
  };
  // A new step limit; the time limit is carried but not applied.
  struct AdjustParams {
    std::optional<uint64_t> max_steps;
    std::optional<uint64_t> timeout_ms;
    bool operator==(const AdjustParams&) const = default;
  };
  // A text appended to the sub-agent's prompt.
  struct InjectPrompt {
    std::string prompt;
    bool operator==(const InjectPrompt&) const = default;
  };
  using Value = std::variant<Pause, Resume, Cancel, AdjustParams, InjectPrompt>;
  Value value;

  static ControlSignal pause() { return {Pause{}}; }
  static ControlSignal resume() { return {Resume{}}; }
  static ControlSignal cancel() { return {Cancel{}}; }
  static ControlSignal adjust_params(std::optional<uint64_t> max_steps, std::optional<uint64_t> timeout_ms) {
    return {AdjustParams{max_steps, timeout_ms}};
  }
  static ControlSignal inject_prompt(std::string prompt) { return {InjectPrompt{std::move(prompt)}}; }

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  // "pause", "resume", "cancel", "adjust_params" or "inject_prompt".
  std::string_view type() const;

  bool operator==(const ControlSignal&) const = default;
};

// {"type": ..., and the fields}; unset values of "adjust_params" are left out.
void to_json(Json& out, const ControlSignal& signal);

}  // namespace uruz
