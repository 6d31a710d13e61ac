// The Session methods on the session's MCP servers: adding a server to the live
// session, removing one, and the status of every server its manager knows. Each
// converts its arguments first and then waits on the runtime with the interpreter
// lock released, so other threads may use the Session meanwhile.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mcp/mcp_manager.hpp"
#include "py/args.hpp"
#include "py/blocking.hpp"
#include "py/convert.hpp"
#include "py/type_builder.hpp"
#include "session.hpp"
#include "session/agent_session.hpp"

namespace uruz::py {

namespace {

// A dict of str to str; None gives an empty map.
std::map<std::string, std::string> string_map(PyObject* value, const char* arg) {
  std::map<std::string, std::string> out;
  // Null stands for an argument that was not passed, so headers and env can come here straight
  // from the parsed array.
  if (!value || value == Py_None) return out;
  if (!PyDict_Check(value)) conversion_error(arg, value, "PyDict");
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  // PyDict_Next needs a position of 0 to start and advances it itself. The key and item it gives
  // are borrowed, and the dict must not change size during the walk. A key or item that is not a
  // str fails under the name of the whole argument.
  Py_ssize_t pos = 0;
  while (PyDict_Next(value, &pos, &key, &item)) out[extract<std::string>(key, arg)] = extract<std::string>(item, arg);
  return out;
}

// Whole seconds of a time-out in milliseconds, at least 1; 60 without one.
uint64_t timeout_secs(const std::optional<uint64_t>& timeout_ms) {
  if (!timeout_ms) return 60;
  // The division drops the remainder: 2500 ms gives 2 seconds. Anything below 1000, such as 999 or
  // 0, gives 0 and is raised to 1 on the next line.
  uint64_t secs = *timeout_ms / 1000;
  return secs < 1 ? 1 : secs;
}

PyObject* add_mcp_server(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // Only name is required. The other slots are null when not passed, which is why each is tested
    // before its conversion.
    static constexpr Signature<8> kSig{
        "add_mcp_server", {"name", "transport", "command", "args", "url", "headers", "env", "timeout_ms"}, 1};
    auto a = kSig.parse(args, kwargs);
    McpServerConfig config;
    config.name = extract<std::string>(a[0], "name");
    // Only an absent transport becomes "stdio"; None is handed to the string conversion like any
    // other value, unlike the optional arguments below.
    std::string transport = a[1] ? extract<std::string>(a[1], "transport") : "stdio";
    // Command and args take the OS text conversion because they go to a process, while the url is
    // read as ordinary text. The optional types let None count as not given.
    auto command = a[2] ? extract_os_text<std::optional<std::string>>(a[2], "command") : std::nullopt;
    auto arguments = a[3] ? extract_os_text<std::optional<std::vector<std::string>>>(a[3], "args") : std::nullopt;
    auto url = a[4] ? extract<std::optional<std::string>>(a[4], "url") : std::nullopt;
    // Headers and env are converted whatever the transport is, so a malformed dict raises even
    // where the transport would not use it.
    auto headers = string_map(a[5], "headers");
    config.env = string_map(a[6], "env");
    // Environment entries have the form NAME=value and end at a NUL, so neither character may slip
    // in: a name "A=B" with the value "c" would be read back as A with the value "B=c". An '=' in
    // the value is harmless and allowed.
    for (const auto& [name, value] : config.env) {
      refuse_nul(name, "env");
      refuse_nul(value, "env");
      if (name.find('=') != std::string::npos) raise(PyExc_ValueError, "illegal environment variable name in env");
    }
    auto timeout_ms = a[7] ? extract<std::optional<uint64_t>>(a[7], "timeout_ms") : std::nullopt;

    // From here the transport picks which arguments matter. Those of the other kinds have been
    // converted but are dropped, so a url given with "stdio" has no effect and no error.
    if (transport == "stdio") {
      // The check must come before the dereference below, which is undefined on an empty optional.
      // Missing args are fine and become an empty list.
      if (!command) raise(PyExc_RuntimeError, "'command' is required for stdio transport");
      config.transport.value =
          McpTransportConfig::Stdio{std::move(*command), arguments.value_or(std::vector<std::string>{})};
    } else if (transport == "http") {
      if (!url) raise(PyExc_RuntimeError, "'url' is required for http transport");
      config.transport.value = McpTransportConfig::Http{std::move(*url), std::move(headers)};
    } else if (transport == "streamable-http" || transport == "streamable_http") {
      // Both the hyphen and the underscore spelling lead here; the message uses the hyphen form
      // for either.
      if (!url) raise(PyExc_RuntimeError, "'url' is required for streamable-http transport");
      config.transport.value = McpTransportConfig::StreamableHttp{std::move(*url), std::move(headers)};
    } else {
      // The names are compared exactly, so "HTTP" or an empty string ends here too, before the
      // session is looked up.
      raise(PyExc_RuntimeError,
            fmt::format("Unknown transport '{}'. Use 'stdio', 'http', or 'streamable-http'", transport));
    }
    config.enabled = true;
    // The caller gives milliseconds but the config holds whole seconds: 1500 becomes 1, and
    // without a time-out it is 60.
    config.tool_timeout_secs = timeout_secs(timeout_ms);

    auto session = session_of(self);
    // The config is moved into the operation and must not be used afterwards. On failure the error
    // text replaces the {} in the message.
    uint64_t count = block_on(session->add_mcp_server(std::move(config)), "add_mcp_server failed: {}");
    return to_py(count);
  });
}

PyObject* remove_mcp_server(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    auto name = str_argument("remove_mcp_server", "name", args, kwargs);
    auto session = session_of(self);
    // The operation gives no value to pass on, so Python gets None on success; a failure leaves
    // through block_on and skips the return.
    block_on(session->remove_mcp_server(std::move(name)), "remove_mcp_server failed: {}");
    return Ref::borrow(Py_None);
  });
}

PyObject* mcp_status(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("mcp_status", args, kwargs);
    auto session = session_of(self);
    // The wait is over before any dict is built, so the loop works on a local result with the
    // interpreter lock held.
    auto statuses = block_on(session->mcp_status(), "mcp_status failed: {}");
    Ref out = Ref::steal(PyDict_New());
    for (const auto& [name, status] : statuses) {
      Ref entry = Ref::steal(PyDict_New());
      // Each value is held in its own Ref because PyDict_SetItemString takes a reference of its
      // own and does not consume ours; without the Ref each would leak.
      Ref connected = to_py(status.connected);
      Ref tool_count = to_py(status.tool_count);
      Ref error = to_py(status.error);
      // A failed insert has already set the Python exception. Raised then unwinds, and the Refs
      // release the half-built dicts.
      if (PyDict_SetItemString(entry.get(), "connected", connected.get()) < 0 ||
          PyDict_SetItemString(entry.get(), "tool_count", tool_count.get()) < 0 ||
          PyDict_SetItemString(entry.get(), "error", error.get()) < 0)
        throw Raised{};
      // The name is made a Python string of its own because PyDict_SetItemString would stop at a
      // NUL within it. The outer dict takes its own reference to the entry, so the local one may
      // end with each turn.
      Ref key = to_py(name);
      if (PyDict_SetItem(out.get(), key.get(), entry.get()) < 0) throw Raised{};
    }
    // With no servers this is an empty dict, not None.
    return out;
  });
}

constexpr const char* kAddMcpServerDoc =
    "Add an MCP server to this live session.\n\n"
    "The server is connected and all its tools are registered immediately, so the\n"
    "agent can call them from the next prompt on. Tool names follow the convention\n"
    "mcp__<server name>__<tool name>.\n\n"
    "Args:\n"
    "    name: Server identifier, also the middle part of the tool names.\n"
    "    transport: \"stdio\" (default), \"http\" or \"streamable-http\".\n"
    "    command: Program to start (stdio only).\n"
    "    args: Its arguments (stdio only).\n"
    "    url: Server URL (http and streamable-http only).\n"
    "    headers: HTTP headers for the server's requests (http and streamable-http only).\n"
    "    env: Extra environment variables for the server process.\n\n"
    "Returns:\n"
    "    Number of tools registered from the server\n\n"
    "Raises:\n"
    "    RuntimeError: If the server fails to connect";

constexpr const char* kRemoveMcpServerDoc =
    "Remove an MCP server from this session.\n\n"
    "Disconnects the server and unregisters all its tools.\n"
    "No-op if the server was never added.\n\n"
    "Args:\n"
    "    name: Server identifier given to add_mcp_server.";

constexpr const char* kMcpStatusDoc =
    "Return the connection status of all MCP servers for this session.\n\n"
    "Returns:\n"
    "    A dict from server name to a status dict with the keys \"connected\"\n"
    "    (bool), \"tool_count\" (int) and \"error\" (str or None: the last\n"
    "    connection failure of the server).";

}  // namespace

// The None shown for timeout_ms leads to 60 seconds in timeout_secs; the signature strings and the
// null tests in add_mcp_server have to be changed together.
std::vector<SessionMethod> session_mcp_methods() {
  return {
      {"add_mcp_server", add_mcp_server,
       "($self, name, transport='stdio', command=None, args=None, url=None, headers=None, env=None, timeout_ms=None)",
       kAddMcpServerDoc},
      {"remove_mcp_server", remove_mcp_server, "($self, name)", kRemoveMcpServerDoc},
      {"mcp_status", mcp_status, "($self)", kMcpStatusDoc},
  };
}

}  // namespace uruz::py
