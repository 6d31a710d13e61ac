// The reply of a slash command: the text the user sees and, for a few commands, a
// session action the command asks for. Plain values; copy freely between threads.
#pragma once

#include <optional>
#include <string>

namespace uruz {

// A session action requested by a command, in variant order.
struct CommandAction {
  enum class Kind { Compact, ClearHistory, SwitchModel, BtwQuery };

  Kind kind = Kind::Compact;
  // The model ("provider/model") of SwitchModel, the question of BtwQuery; empty otherwise.
  std::string payload;

  static CommandAction compact() { return {Kind::Compact, {}}; }
  static CommandAction clear_history() { return {Kind::ClearHistory, {}}; }
  static CommandAction switch_model(std::string model) { return {Kind::SwitchModel, std::move(model)}; }
  static CommandAction btw_query(std::string question) { return {Kind::BtwQuery, std::move(question)}; }

  bool operator==(const CommandAction&) const = default;
};

struct CommandOutput {
  // What the user sees; may be empty when the action carries the payload.
  std::string text;
  // The requested action, if any.
  std::optional<CommandAction> action;
  // True exactly when `action` is set.
  bool has_action = false;

  static CommandOutput plain(std::string text) { return {std::move(text), std::nullopt, false}; }
  static CommandOutput with_action(std::string text, CommandAction action) {
    return {std::move(text), std::move(action), true};
  }
};

}  // namespace uruz
