/*
 * Turns one call's arguments into a shell run and the run's result into a tool output. The execute
 * method checks the command, then takes one of two paths: the sandbox, when the tool was made with
 * one, or a local bash child process. Both paths end in the same exit code rule, except that a
 * local run over its time limit returns its own error. The local path builds its environment with
 * the function that also answers bash_command_environment, so the two must stay in step.
 */
#include "tools/builtin/bash.hpp"

#include <fmt/format.h>

#include "path_rules.hpp"
#include "process/process.hpp"
#include "tools/builtin/args.hpp"
#include "tools/builtin/schema.hpp"
#include "tools/tool_services.hpp"

namespace uruz {

namespace {

constexpr uint64_t kDefaultTimeoutMs = 120000;

// A non-zero status makes the output an error but keeps its text: a command that prints "x" and
// exits with 3 gives an error "x" with exit_code 3 in the metadata.
ToolOutput with_exit_code(std::string content, int exit_code) {
  auto out = exit_code == 0 ? ToolOutput::ok(std::move(content)) : ToolOutput::error(std::move(content));
  return std::move(out).with_metadata(Json{{"exit_code", exit_code}});
}

asio::awaitable<ToolOutput> run_in_sandbox(BashSandboxPtr sandbox, std::string command) {
  SandboxOutput result;
  try {
    // Only a failure of the sandbox itself throws here; a command that fails comes back as a
    // result with its exit code.
    result = co_await sandbox->exec_command(std::move(command), "/workspace");
  } catch (const std::exception& e) {
    throw Error(fmt::format("Sandbox bash execution failed: {}", e.what()));
  }
  // The two streams are joined, not interleaved: all of stdout comes first, then all of stderr.
  co_return with_exit_code(result.stdout_text + result.stderr_text, result.exit_code);
}

// Streams one piece of the command's output; a closed stream only stops the
// streaming. Whether further output is wanted.
asio::awaitable<bool> stream_piece(runtime::Sender<ToolStreamEvent> tx, std::string piece) {
  ToolStreamEvent event{std::move(piece)};
  co_return co_await tx.send_unless_closed(std::move(event));
}

std::shared_ptr<const EnvMap> local_environment(const std::shared_ptr<const EnvMap>& command_env) {
  // The map is built afresh at each call, so the host's variables are copied and the shared
  // command_env is never modified.
  auto env = std::make_shared<EnvMap>(host_variables([](std::string_view) { return true; }));
  // Later assignment wins: a host PATH of /usr/bin and a command_env PATH of /opt/bin give
  // /opt/bin.
  if (command_env)
    for (const auto& [name, value] : *command_env) (*env)[name] = value;
  return env;
}

asio::awaitable<ToolOutput> run_locally(std::string command, uint64_t timeout_ms,
                                        std::shared_ptr<const EnvMap> command_env, ToolContext ctx) {
  // The environment the permission rules judge the command with.
  ProcessSpec launch{"bash", {"-c", command}, ctx.workspace, nullptr, false, local_environment(command_env)};
  // What the command starts goes with it, also what leaves its group or session.
  launch.hold_descendants = true;
  // Declared outside the try block so that the child outlives it; only a failed start is reported
  // as a spawn failure.
  std::unique_ptr<ChildProcess> child;
  try {
    child = ChildProcess::spawn(co_await asio::this_coro::executor, launch);
  } catch (const std::system_error& e) {
    throw Error(fmt::format("Failed to spawn shell: {}", e.code().message()));
  }
  // Deadlines beyond what a duration holds mean no limit.
  auto limit = timeout_ms > uint64_t(std::chrono::milliseconds::max().count() / 2)
                   ? std::chrono::milliseconds::max() / 2
                   : std::chrono::milliseconds(timeout_ms);
  // Without a stream the sink stays as default-made. With one, the lambda holds its own copy of
  // the sender.
  OutputSink on_output;
  if (ctx.stream_tx)
    on_output = [tx = *ctx.stream_tx](std::string piece) { return stream_piece(tx, std::move(piece)); };
  ProcessRun run = co_await run_process_output(*child, limit, std::move(on_output));
  if (run.out.timed_out)
    co_return ToolOutput::error(fmt::format("{}\n\n[Command timed out after {}ms]", run.out.output, timeout_ms));
  // Dereferencing exit_code relies on it being set whenever the run did not time out; the
  // timed-out case has returned above.
  co_return with_exit_code(std::move(run.out.output), *run.exit_code);
}

}  // namespace

std::shared_ptr<const EnvMap> bash_command_environment(const ToolServices& services) {
  if (services.sandbox) return nullptr;
  return local_environment(services.command_env);
}

BashTool::BashTool(BashSandboxPtr sandbox, std::shared_ptr<const EnvMap> command_env)
    : sandbox_(std::move(sandbox)), command_env_(std::move(command_env)) {}

std::string BashTool::name() const { return "bash"; }

std::string BashTool::description() const {
  return "Execute a bash command in the workspace directory. Use for running commands, installing packages, running "
         "tests, etc.";
}

Json BashTool::parameters() const {
  return tool_schema::object(
      {
          {"command", "string",
           "Required. The exact shell command to execute. Always provide this exact field name: 'command'."},
          {"timeout", "integer", "Optional. Timeout in milliseconds. Default: 120000."},
      },
      {"command"},
      Json::array({Json{{"command", "ctest --test-dir build -R 'ToolRegistry.*' --output-on-failure"}},
                   Json{{"command", "npm test"}, {"timeout", 300000}}}));
}

asio::awaitable<ToolOutput> BashTool::execute(Json args, ToolContext ctx) {
  auto command = tool_args::string_arg(args, "command");
  if (!command) co_return ToolOutput::error(tool_args::required_text("command"));
  // A shell takes its command as a C string: it would run only what comes before.
  if (has_nul(*command))
    co_return ToolOutput::error(
        fmt::format("The command contains a NUL character (U+0000), which a shell cannot be given; nothing was run: {}",
                    shown_path(*command)));
  // A timeout that is negative, fractional or text falls back to the default, while 0 is kept as
  // given.
  uint64_t timeout_ms = tool_args::whole_number_arg(args, "timeout").value_or(kDefaultTimeoutMs);
  if (sandbox_) co_return co_await run_in_sandbox(sandbox_, *command);
  // run_process_output reads both pipes on a strand of its own.
  co_return co_await run_locally(*command, timeout_ms, command_env_, ctx);
}

}  // namespace uruz
