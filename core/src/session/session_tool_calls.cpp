// The session's direct tool calls: a named tool and the one-argument shortcuts,
// through the executor and outside the run's guard rails.
#include "agent/tool_admission.hpp"
#include "error.hpp"
#include "session/agent_session.hpp"
#include "tools/executor.hpp"

namespace uruz {

// Splits tool output at newlines and drops empty lines. For "a\r\n\nb" it gives "a" and "b": the
// carriage return is cut off, the empty middle line is skipped, and the last line needs no
// newline.
std::vector<std::string> non_empty_lines(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    size_t stop = end == std::string::npos ? output.size() : end;
    size_t len = stop - start;
    // The length check comes first: for an empty line, stop - 1 would point before the line, or
    // before the string when the output starts with a newline.
    if (end != std::string::npos && len > 0 && output[stop - 1] == '\r') --len;
    if (len > 0) lines.push_back(output.substr(start, len));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Builds fresh guards for each call from the session's config, hooks and id, completing them
// before they are shared as const. Any std::exception from the executor reaches the caller as an
// internal CodeError.
asio::awaitable<ToolResult> AgentSession::run_direct(std::string name, Json args) {
  ToolCallGuards guards = ToolCallGuards::of(parts_.config);
  guards.hooks = run_hooks();
  guards.session_id = parts_.session_id;
  auto session_guards = std::make_shared<const ToolCallGuards>(std::move(guards));
  try {
    co_return co_await parts_.tool_executor->execute(std::move(name), std::move(args), std::move(session_guards));
  } catch (const std::exception& error) {
    throw CodeError::internal(Error::from(error));
  }
}

// A non-zero exit code is handed back as data, not thrown. The name is copied into the call
// because the result needs it afterwards.
asio::awaitable<ToolCallResult> AgentSession::tool(std::string name, Json args) {
  ToolResult result = co_await run_direct(name, std::move(args));
  co_return ToolCallResult{std::move(name), std::move(result.output), result.exit_code};
}

asio::awaitable<std::string> AgentSession::read_file(std::string path) {
  Json args = Json::object();
  args["file_path"] = std::move(path);
  ToolResult result = co_await run_direct("read", std::move(args));
  co_return std::move(result.output);
}

// Goes to the executor with the session's tool_context instead of through run_direct, so it
// converts exceptions itself.
asio::awaitable<std::string> AgentSession::bash(std::string command) {
  try {
    Json args = Json::object();
    args["command"] = std::move(command);
    ToolResult result =
        co_await parts_.tool_executor->execute_with_context("bash", std::move(args), parts_.tool_context);
    co_return std::move(result.output);
  } catch (const std::exception& error) {
    throw CodeError::internal(Error::from(error));
  }
}

asio::awaitable<std::vector<std::string>> AgentSession::glob(std::string pattern) {
  Json args = Json::object();
  args["pattern"] = std::move(pattern);
  ToolResult result = co_await run_direct("glob", std::move(args));
  co_return non_empty_lines(result.output);
}

asio::awaitable<std::string> AgentSession::grep(std::string pattern) {
  Json args = Json::object();
  args["pattern"] = std::move(pattern);
  ToolResult result = co_await run_direct("grep", std::move(args));
  co_return std::move(result.output);
}

}  // namespace uruz
