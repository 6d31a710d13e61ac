// The built-in tool "bash": runs one shell command line in the workspace (or in the
// sandbox it was registered with) and returns its output and exit code. Holds only
// what it was made with; any number of calls may run at once, each with its own
// child process.
#pragma once

#include <memory>

#include "process/env_map.hpp"
#include "tools/sandbox.hpp"
#include "tools/tool.hpp"

namespace uruz {

struct ToolServices;

// The environment a command of the bash tool registered with `services` starts
// with: the host's, with `command_env` over it; nothing when a sandbox runs the
// commands, whose environment is its own.
std::shared_ptr<const EnvMap> bash_command_environment(const ToolServices& services);

class BashTool final : public Tool {
 public:
  // With `sandbox`, commands run there and nothing starts locally; `command_env`
  // adds to (or replaces in) the host's environment of the commands started locally.
  explicit BashTool(BashSandboxPtr sandbox = nullptr, std::shared_ptr<const EnvMap> command_env = nullptr);

  std::string name() const override;
  std::string description() const override;
  Json parameters() const override;
  asio::awaitable<ToolOutput> execute(Json args, ToolContext ctx) override;

 private:
  BashSandboxPtr sandbox_;
  std::shared_ptr<const EnvMap> command_env_;
};

}  // namespace uruz
