// Where a sub-agent is in its life (`SubAgentState`), what it is doing at this
// moment (`SubAgentActivity`), and a snapshot of one sub-agent (`SubAgentInfo`).
// Plain values, copied whole when shared; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.hpp"

namespace uruz {

// Initializing, Running and Paused are active; Completed, Cancelled and Error final.
struct SubAgentState {
  struct Initializing {
    bool operator==(const Initializing&) const = default;
  };
  struct Running {
    bool operator==(const Running&) const = default;
  };
  struct Paused {
    bool operator==(const Paused&) const = default;
  };
  struct Completed {
    bool success = false;
    std::string output;
    bool operator==(const Completed&) const = default;
  };
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  using Value = std::variant<Initializing, Running, Paused, Completed, Cancelled, Error>;
  Value value;

  static SubAgentState initializing() { return {Initializing{}}; }
  static SubAgentState running() { return {Running{}}; }
  static SubAgentState paused() { return {Paused{}}; }
  static SubAgentState completed(bool success, std::string output) { return {Completed{success, std::move(output)}}; }
  static SubAgentState cancelled() { return {Cancelled{}}; }
  static SubAgentState error(std::string message) { return {Error{std::move(message)}}; }

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  bool is_active() const { return is<Initializing>() || is<Running>() || is<Paused>(); }
  // "Initializing", "Running", ...
  std::string_view name() const;
  // The name alone, or for Completed and Error the fields in braces:
  // `Completed { success: true, output: "..." }`, `Error { message: "..." }`.
  std::string to_text() const;

  bool operator==(const SubAgentState&) const = default;
};

// The four data-less states as their names; Completed as {"Completed": {"output",
// "success"}}, Error as {"Error": {"message"}}.
void to_json(Json& out, const SubAgentState& state);

struct SubAgentActivity {
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct CallingTool {
    std::string tool_name;
    Json args;
    bool operator==(const CallingTool&) const = default;
  };
  struct RequestingLlm {
    uint64_t message_count = 0;
    bool operator==(const RequestingLlm&) const = default;
  };
  struct WaitingForControl {
    std::string reason;
    bool operator==(const WaitingForControl&) const = default;
  };
  using Value = std::variant<Idle, CallingTool, RequestingLlm, WaitingForControl>;
  Value value;

  static SubAgentActivity idle() { return {Idle{}}; }
  static SubAgentActivity calling_tool(std::string tool_name, Json args) {
    return {CallingTool{std::move(tool_name), std::move(args)}};
  }
  static SubAgentActivity requesting_llm(uint64_t message_count) { return {RequestingLlm{message_count}}; }
  static SubAgentActivity waiting_for_control(std::string reason) { return {WaitingForControl{std::move(reason)}}; }

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  // "idle", "calling_tool", "requesting_llm" or "waiting_for_control".
  std::string_view activity_type() const;
  // The fields as an object with sorted keys; none when idle.
  std::optional<Json> data() const;

  bool operator==(const SubAgentActivity&) const = default;
};

struct SubAgentInfo {
  std::string id;
  std::string agent_type;
  std::string description;
  std::string state;  // the state's text form when the snapshot was taken
  std::optional<std::string> parent_id;
  uint64_t created_at = 0;  // Unix milliseconds when the handle was made
  uint64_t updated_at = 0;  // Unix milliseconds when the snapshot was taken
  std::optional<SubAgentActivity> current_activity;
};

}  // namespace uruz
