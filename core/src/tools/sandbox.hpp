// The sandbox an embedding application may hand a session: when a tool context
// holds one, the bash tool runs its commands through it instead of a local shell.
// Implementations are shared and must be safe to call from several tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/runtime.hpp"

namespace uruz {

struct SandboxOutput {
  // "stdout" and "stderr" are macros of the C library, hence the suffix.
  std::string stdout_text;
  std::string stderr_text;
  int32_t exit_code = 0;
};

class BashSandbox {
 public:
  virtual ~BashSandbox() = default;
  // Runs `command` in `working_dir` inside the sandbox; throws Error when it cannot.
  virtual asio::awaitable<SandboxOutput> exec_command(std::string command, std::string working_dir) = 0;
};

using BashSandboxPtr = std::shared_ptr<BashSandbox>;

}  // namespace uruz
