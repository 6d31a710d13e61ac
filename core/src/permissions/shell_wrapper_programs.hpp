// The wrappers whose command lines shell_wrappers.cpp cannot read from an option
// table alone: each reads its own words as the program does. `words[0]` is the
// program. Pure; any thread.
#pragma once

#include <span>

#include "permissions/shell_wrappers.hpp"

namespace uruz {

// env: options ("-" alone clears the environment), NAME=VALUE words, then the
// command; the string of -S splits into words that stand in its place, as env
// splits it (quotes, backslash escapes, "\_", "${NAME}", "#" and "\c" ending it).
WrappedCommand env_command(std::span<const ShellWord> words, ShellValues& values);
// xargs: options, then the command (echo when none); the replacement string of
// -I, -i or --replace stands for input only known as it runs.
WrappedCommand xargs_command(std::span<const ShellWord> words);
// find: the command of every -exec, -execdir, -ok and -okdir, up to its ";" or
// "{} +"; "{}" stands for each file found.
WrappedCommand find_command(std::span<const ShellWord> words);
// flock FILE COMMAND..., flock FILE -c STRING.
WrappedCommand flock_command(std::span<const ShellWord> words);
// su and runuser: the user's shell (or -s SHELL) given the arguments after the
// user, with -c STRING; runuser -u USER COMMAND runs the command itself.
WrappedCommand su_command(std::string_view program, std::span<const ShellWord> words);
// sg [-] GROUP [-c] STRING runs the string with sh -c; without it, a shell.
WrappedCommand sg_command(std::span<const ShellWord> words);
// sudo: options, NAME=VALUE words, then the command; -s and -i without one start
// a shell; -e, -l, -v, -K and the printing options run nothing.
WrappedCommand sudo_command(std::span<const ShellWord> words);
// script -c STRING; without it, a shell reading its input.
WrappedCommand script_command(std::span<const ShellWord> words);
// watch: its operands joined by blanks are run by sh -c (by themselves with -x).
WrappedCommand watch_command(std::span<const ShellWord> words);
// npx from `words[start]` on (npm exec's arguments too): -c STRING run by the
// script shell, or the binary of the package named first.
WrappedCommand npx_command(std::span<const ShellWord> words, size_t start);
// npm exec and npm x as npx; npm's other commands run nothing this reads.
WrappedCommand npm_command(std::span<const ShellWord> words);
// gdb: the program after --args, each program it is given to debug, and the
// shell commands of -ex and -iex.
WrappedCommand gdb_command(std::span<const ShellWord> words);
// valgrind: its options all begin with "-"; the first word that does not is the
// program.
WrappedCommand valgrind_command(std::span<const ShellWord> words);
// busybox and toybox: the applet named first, with its arguments.
WrappedCommand multicall_command(std::span<const ShellWord> words);

}  // namespace uruz
