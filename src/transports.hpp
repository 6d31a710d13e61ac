// The EKT transport classes: settings of the connection to an external hook
// server (`StdioTransport`, `HttpTransport`, `WebSocketTransport`,
// `UnixSocketTransport`). They only hold values; nothing connects until a session
// is built from options naming one. A token is never part of a text form. Lock held.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

namespace uruz::py {

struct PyStdioTransport {
  std::string program;
  std::vector<std::string> args;
};

struct PyHttpTransport {
  std::string url;
  std::optional<std::string> auth_token;
};

struct PyWebSocketTransport {
  std::string url;
  std::optional<std::string> auth_token;
};

struct PyUnixSocketTransport {
  std::string path;
};

std::string repr(const PyStdioTransport& transport);
std::string repr(const PyHttpTransport& transport);
std::string repr(const PyWebSocketTransport& transport);
std::string repr(const PyUnixSocketTransport& transport);

void add_stdio_transport(PyObject* module);
void add_http_transport(PyObject* module);
void add_websocket_transport(PyObject* module);
void add_unix_socket_transport(PyObject* module);

}  // namespace uruz::py
