// The commands a bash command line would run, found by reading it (never by
// running it), for rules that name programs. Every simple command at any nesting
// counts (see shell_parser.hpp), and so does what it hands on to run:
//  - the command behind a transparent wrapper, past the wrapper's own options:
//    command, builtin, exec, env (with its options, assignments and -S), nice,
//    nohup, time, timeout and xargs;
//  - the script of a shell (sh, bash, dash, zsh, ksh, mksh, ash) given with -c or
//    as a here-string or here-document on its input, of eval, of a trap action and
//    of an alias value, when it is literal.
// Each is seen as its words after quote removal joined by single spaces (its
// expansions as written); a program named by a path is seen both as written and
// by its last component ("/bin/rm x" and "rm x").
//
// Where a program cannot be known before the line runs (a variable or
// substitution in command position, a glob or brace expansion in a program name,
// a script that is not literal, a file of commands run by source, "." or a shell,
// a shell reading its commands from its input, text the reader cannot read) the
// check says why. Pure; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace uruz {

struct ShellCommandCheck {
  bool matched = false;  // `matches` held for one of the commands
  std::string unknown;   // why some program cannot be known; empty when every one can
};

// Calls `matches` with each command `command_line` would run, until it answers true.
ShellCommandCheck check_shell_commands(std::string_view command_line,
                                       const std::function<bool(std::string_view)>& matches);

}  // namespace uruz
