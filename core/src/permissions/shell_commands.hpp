// The commands a bash command line would run, found by reading it (never by
// running it), for rules that name programs. Every simple command at any nesting
// counts (see shell_parser.hpp), each with the values the reading knows for its
// variables (shell_values.hpp), and so does what it hands on to run:
//  - the command behind a wrapper, past the wrapper's own options
//    (shell_wrappers.hpp);
//  - the script of a shell given with -c, or as the here-string, here-document or
//    file of commands it reads on its input, and of eval, trap, alias, a
//    PROMPT_COMMAND, mapfile -C, history -s, a git shell alias;
//  - the command substitutions written in quoted text, which the shell runs if it
//    evaluates the text later (arithmetic, subscripts, prompts, printf -v, ...);
//  - the program a name is made to stand for (alias, hash -p, BASH_CMDS).
// A file a line runs as a script (bash FILE, source FILE, sh < FILE, cat FILE |
// sh, a start-up file) is judged as "./FILE" is: by its name; what a file holds
// is not read. Each command is seen as its words after quote removal joined by
// single spaces (unknown expansions as written); a program named by a path is
// seen both as written and by its last component ("/bin/rm x" and "rm x").
//
// Where the line hides a program (its name is not known before the line runs, a
// shell reads its commands from another program's output or from an input the
// reading cannot see, code is handed to the shell in a value that is not
// literal, text the reader cannot read) the check says why. The line runs with
// its standard input on the null device, as the bash tool runs it. Pure; any
// thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "process/env_map.hpp"

namespace uruz {

struct ShellCommandCheck {
  bool matched = false;  // `matches` held for one of the commands
  std::string unknown;   // why some program cannot be known; empty when every one can
};

// Calls `matches` with each command `command_line` would run, until it answers
// true. `environment` is what the line starts with; null when it is not known.
ShellCommandCheck check_shell_commands(std::string_view command_line, std::shared_ptr<const EnvMap> environment,
                                       const std::function<bool(std::string_view)>& matches);

}  // namespace uruz
