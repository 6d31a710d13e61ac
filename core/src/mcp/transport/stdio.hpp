// An MCP server run as a child process and spoken to over its standard streams,
// one JSON-RPC message per line. Requests are matched to responses by id, so
// several may be outstanding at once; each waits at most the transport's time-out,
// counted from the call, for room in the line queue and for its answer together.
// The server's own requests are answered (a "ping" with an empty result, any other
// with "Method not found") without ever holding up the reader: answers the server
// leaves unread past the line queue are dropped with a warning; its notifications are queued for whoever takes the
// stream, and dropped while nobody has. Its standard error goes to the debug log.
//
// The child starts from a small part of the host's environment (HOME, LOGNAME,
// PATH, SHELL, TERM, USER, LANG, LC_*, TMPDIR) plus the configured variables, so
// the host's credentials do not reach the server. When the child exits or its
// output ends, the transport is no longer connected and every waiting and later
// request fails at once with "MCP server process exited ({status})".
//
// A line of the server's longer than the peer's message bound is never held
// whole: the request its first bytes name fails at once with "MCP message from
// '{server}' exceeds {N} bytes", and the rest of the line is skipped. A response
// too deep or too broken to read fails its request the same way, with the
// reader's error. Lines that are no message are logged cut to 4 KiB.
//
// `close` shuts the child's input, gives it two seconds to exit, then sends its
// process group SIGTERM, two seconds more, then SIGKILL, and reaps it. A transport
// released without `close` kills the group at once. Any task may call it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp/transport/transport.hpp"
#include "process/env_map.hpp"

namespace uruz {

class StdioTransport final : public McpTransport {
 public:
  // Starts `command` (no shell; looked up on PATH when it has no "/") with `args`.
  // Throws Error "Failed to spawn MCP server: {command} [\"arg\", ...]" over the
  // system's error. Waits for nothing from the server.
  static boost::asio::awaitable<std::shared_ptr<StdioTransport>> spawn_with_timeout(std::string command,
                                                                                    std::vector<std::string> args,
                                                                                    EnvMap env, uint64_t timeout_secs,
                                                                                    McpPeer peer = {});
  ~StdioTransport() override;
  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;

  // Fails with "MCP request timed out after {}s" when no answer came in time (with a
  // time-out of 0, unless the answer is there already), "Failed to send request"
  // once the line can no longer be written, "Response channel closed" when a later
  // request took over its id.
  boost::asio::awaitable<JsonRpcResponse> request(JsonRpcRequest request) override;
  // Returns once the line is queued; "Failed to send notification" when it cannot be.
  boost::asio::awaitable<void> notify(JsonRpcNotification notification) override;
  runtime::Receiver<McpNotification> notifications() override;
  boost::asio::awaitable<void> close() override;
  bool is_connected() const override;

  // The server's process id; its process group has the same number.
  pid_t pid() const;
  // How the server ended ("exit code 0", "signal 9"), once it has.
  std::optional<std::string> exit_status() const;

  struct State;

 private:
  explicit StdioTransport(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace uruz
