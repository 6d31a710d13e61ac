// The programs that run another command given on their command line, and what
// they run: each is read with its own options as it reads them (shell_options.hpp),
// so the command it runs is found where it would find it.
//  - command, builtin, exec, jobs -x, env (its assignments, and -S split as env
//    splits it), nice, nohup, time, timeout, stdbuf, setsid, ionice, chrt,
//    taskset, flock, prlimit, setarch and its architecture names, unshare,
//    nsenter, chroot, strace, ltrace, valgrind, fakeroot, xargs, busybox and
//    toybox applets, sudo, doas, runuser -u;
//  - the commands of find -exec, -execdir, -ok and -okdir;
//  - the shell a program starts: with a command string (su -c, runuser -c, sg,
//    flock -c, script -c, watch, npx -c, npm exec -c), with the arguments it
//    passes on (su, runuser), or reading its input (newgrp, sudo -s, and unshare,
//    nsenter, chroot, setarch, script, fakeroot without a command), given as a
//    command of "sh";
//  - the package binary npx and npm exec run, and the program gdb runs or is
//    given to debug.
// Pure; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "permissions/shell_word.hpp"

namespace uruz {

class ShellValues;

struct WrappedCommand {
  enum class Kind {
    NotAWrapper,
    RunsNothing,  // given no command, or an option that only prints or acts on running processes
    Runs,         // `commands` are what it may run
    Unknown,      // `unknown` says why what it runs cannot be known before the line runs
  };
  Kind kind = Kind::NotAWrapper;
  std::vector<std::vector<ShellWord>> commands;
  std::string unknown;
  // The NAME=VALUE words it puts in the environment of what it runs (env, sudo,
  // strace -E).
  std::vector<ShellWord> assignments;
  // What it runs reads the null device, not its own input (xargs).
  bool null_input = false;
};

// What `words` (a command whose program's last path component is `program`)
// runs. Variables in the string of "env -S" are read from `values`.
WrappedCommand wrapped_command(std::string_view program, std::span<const ShellWord> words, ShellValues& values);

// A word of literal text.
ShellWord literal_word(std::string_view text);

}  // namespace uruz
