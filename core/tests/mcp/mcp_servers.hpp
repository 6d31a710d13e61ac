// Test helpers: the stdlib MCP fixture server (tests/support/mcp_fixture.py) and
// the reference servers installed with the interpreter, started over stdio.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mcp/protocol/records.hpp"
#include "mcp/transport/stdio.hpp"

namespace uruz::testing {

// The fixture in `mode` (with its further arguments) under a time-out.
std::shared_ptr<StdioTransport> start_fixture(const std::string& mode, uint64_t timeout_secs = 30,
                                              std::vector<std::string> args = {}, EnvMap env = {});

// Where the interpreter keeps its console scripts ("mcp-server-time", ...).
std::string python_scripts_dir();

// Whether a process of group `pgid` still runs (zombies do not count).
bool group_alive(pid_t pgid);
// Waits up to a few seconds for the group to be gone; false when it stays.
bool group_gone(pid_t pgid);

// An SDK server over HTTP (tests/support/mcp_http_server.py) of `kind` ("sse" or
// "streamable-http") with the further arguments, on a port it found itself; ready
// once a TCP connection is accepted. Killed by its process id when the value goes.
class HttpFixture {
 public:
  HttpFixture(const std::string& kind, std::vector<std::string> args = {});
  ~HttpFixture();
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The requests the server saw, one JSON object each (method, path, query,
  // session, authorization).
  std::vector<std::string> requests() const;
  // Whether the "slow" tool has started: the server has then answered the request
  // that carried the call.
  bool slow_tool_started() const;
  void kill();

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The requests `server` saw, parsed.
std::vector<Json> requests_of(const HttpFixture& server);

// The text of what `fn` throws, or "no error".
std::string error_of(const std::function<void()>& fn);

// The text of the first content item of a tool result.
std::string first_text(const CallToolResult& result);

}  // namespace uruz::testing
