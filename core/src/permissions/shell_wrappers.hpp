// The programs that run another command given as their operands: command,
// builtin, exec, env, nice, nohup, time, timeout and xargs. Each is read with its
// own options (those that take a value, attached or as the next word), so the
// command it runs is found as it would find it. Pure; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "permissions/shell_word.hpp"

namespace uruz {

struct ShellReadBudget;

struct WrappedCommand {
  enum class Kind {
    NotAWrapper,
    RunsNothing,  // a wrapper given no command, or an option that only prints ("command -v")
    Runs,         // `words` is the command it runs
    Unknown,      // `unknown` says why the command cannot be known before the line runs
  };
  Kind kind = Kind::NotAWrapper;
  std::vector<ShellWord> words;
  std::string unknown;
};

// What `words` (a command whose program's last path component is `program`)
// runs. The string of "env -S" is read as shell words at nesting `depth`, within
// `budget`.
WrappedCommand wrapped_command(std::string_view program, std::span<const ShellWord> words, ShellReadBudget& budget,
                               int depth);

}  // namespace uruz
