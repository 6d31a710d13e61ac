// The small programs the engine starts as child processes for work it keeps out of
// its own process (PDF text under limits, shell commands under a subreaper), and
// where it finds them: beside the file that holds the engine (the Python module,
// or a program linked with the engine), else in the build tree's directory for
// them. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

namespace uruz {

// The program that starts a command and holds every process the command starts
// (see helpers/command_helper.cpp for what it does).
inline constexpr std::string_view kCommandHelper = "rir-uruz-command";
// The command helper's descriptor of its control pipe: a kCommandKill byte on it,
// or its end of file (the engine is gone), makes the helper kill the whole tree.
inline constexpr int kCommandControlFd = 3;
inline constexpr char kCommandKill = 'k';

// The path of the helper program `name`. Throws std::system_error (ENOENT) when
// neither place holds an executable of that name.
std::filesystem::path helper_program(std::string_view name);

}  // namespace uruz
