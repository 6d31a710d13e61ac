// A slash command: selected by the word after "/" in a prompt, it answers with a
// CommandOutput. Implementations are immutable after construction, held by
// std::shared_ptr and callable from any thread. `execute` never fails: problems are
// reported in the output text. It runs without the registry locked, so it may use
// the registry (register or list commands).
#pragma once

#include <optional>
#include <string>

#include "commands/command_context.hpp"
#include "commands/command_output.hpp"

namespace uruz {

class SlashCommand {
 public:
  virtual ~SlashCommand() = default;
  // The selecting word, without the slash.
  virtual std::string name() const = 0;
  // One line for command lists.
  virtual std::string description() const = 0;
  // The usage line of a command that takes arguments; none by default.
  virtual std::optional<std::string> usage() const { return std::nullopt; }
  // `args` is the text after the name, trimmed.
  virtual CommandOutput execute(const std::string& args, const CommandContext& ctx) const = 0;
};

}  // namespace uruz
