// Test helpers: the stdlib MCP fixture server (tests/support/mcp_fixture.py) and
// the reference servers installed with the interpreter, started over stdio.
#pragma once

#include <sys/types.h>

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

// The text of the first content item of a tool result.
std::string first_text(const CallToolResult& result);

}  // namespace uruz::testing
