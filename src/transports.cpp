/*
 * Defines four Python classes that hold connection settings. A constructor parses its arguments
 * with a Signature, converts them into a plain struct and moves that into a new Python object;
 * properties then read and write the struct's fields in place. Each class is assembled in a fixed
 * order: transport_class sets up the constructor and text slots, the properties are added, and
 * add_class puts the result into the module. Programs, arguments and socket paths go through the
 * OS text conversion, URLs through the plain one.
 */
#include "transports.hpp"

#include <fmt/format.h>

#include "py/args.hpp"
#include "py/text_form.hpp"
#include "py/type_builder.hpp"

namespace uruz::py {

// Strings are quoted and escaped by debug_form, so program python with the argument a.py gives
// StdioTransport(program="python", args=["a.py"]).
std::string repr(const PyStdioTransport& transport) {
  return fmt::format("StdioTransport(program={}, args={})", debug_form(transport.program),
                     debug_form_list(transport.args));
}

// Whatever is printed here also appears in str(), because both slots call this function.
std::string repr(const PyHttpTransport& transport) {
  return fmt::format("HttpTransport(url={})", debug_form(transport.url));
}

std::string repr(const PyWebSocketTransport& transport) {
  return fmt::format("WebSocketTransport(url={})", debug_form(transport.url));
}

std::string repr(const PyUnixSocketTransport& transport) {
  return fmt::format("UnixSocketTransport(path={})", debug_form(transport.path));
}

namespace {

// A settings class whose repr also serves as its str.
template <class T>
TypeBuilder transport_class(const char* name, const char* doc, newfunc create, const char* signature) {
  // Size, deallocation and text slots all derive from T, so the create function passed in must
  // build an object holding that same T.
  TypeBuilder builder(name, doc, sizeof(Object<T>), dealloc<T>);
  builder.constructor(create, signature)
      .slot(Py_tp_repr, reinterpret_cast<void*>(repr_slot<T>))
      .slot(Py_tp_str, reinterpret_cast<void*>(repr_slot<T>));
  return builder;
}

PyObject* new_stdio(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Python calls this function from C, which C++ exceptions must not pass through, so the whole
  // body runs inside guard.
  return guard([&] {
    // The trailing 2 makes both arguments required; new_url_transport passes 1, which lets
    // auth_token be left out.
    static constexpr Signature<2> kSig{"StdioTransport", {"program", "args"}, 2};
    auto [program, argv] = kSig.parse(args, kwargs);
    // Braced initialisers are evaluated left to right, so program is converted before args, and
    // the order must match the struct's fields.
    PyStdioTransport value{extract_os_text<std::string>(program, "program"),
                           extract_os_text<std::vector<std::string>>(argv, "args")};
    return make_object(std::move(value), type);
  });
}

// HttpTransport and WebSocketTransport share their arguments.
template <class T>
PyObject* new_url_transport(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // Built on each call because the name comes from the type at run time, unlike the constant
    // signatures of the other constructors.
    Signature<2> sig{class_name(type), {"url", "auth_token"}, 1};
    auto [url, token] = sig.parse(args, kwargs);
    T value{extract<std::string>(url, "url"), {}};
    // An omitted argument is a null pointer, and skipping it leaves auth_token empty. An explicit
    // None is a real object and goes through from_py.
    if (token) from_py(token, "auth_token", value.auth_token);
    return make_object(std::move(value), type);
  });
}

PyObject* new_unix_socket(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<1> kSig{"UnixSocketTransport", {"path"}, 1};
    auto [path] = kSig.parse(args, kwargs);
    return make_object(PyUnixSocketTransport{extract_os_text<std::string>(path, "path")}, type);
  });
}

constexpr const char* kStdioDoc =
    "Stdio transport for the EKT hook protocol.\n\n"
    "Launches a child process and communicates via stdin/stdout using JSON-RPC 2.0.\n\n"
    "Example::\n\n"
    "    transport = StdioTransport(program='python', args=['ekt_server.py'])\n"
    "    opts = SessionOptions()\n"
    "    opts.ekt_transport = transport\n"
    "    session = agent.session('.', opts)\n";

constexpr const char* kHttpDoc =
    "HTTP transport for the EKT hook protocol.\n\n"
    "Connects to a remote EKT server over HTTP.\n\n"
    "Example::\n\n"
    "    transport = HttpTransport(url='http://127.0.0.1:8080/ekt', auth_token='...')\n"
    "    opts = SessionOptions()\n"
    "    opts.ekt_transport = transport\n"
    "    session = agent.session('.', opts)\n";

constexpr const char* kWebSocketDoc =
    "WebSocket transport for the EKT hook protocol.\n\n"
    "Connects to a remote EKT server over WebSocket for bidirectional streaming.\n\n"
    "Example::\n\n"
    "    transport = WebSocketTransport(url='ws://127.0.0.1:8080/ekt')\n"
    "    opts = SessionOptions()\n"
    "    opts.ekt_transport = transport\n"
    "    session = agent.session('.', opts)\n";

constexpr const char* kUnixSocketDoc =
    "Unix socket transport for the EKT hook protocol.\n\n"
    "Connects to a local EKT server through a Unix domain socket.\n\n"
    "Example::\n\n"
    "    transport = UnixSocketTransport(path='/tmp/ekt.sock')\n"
    "    opts = SessionOptions()\n"
    "    opts.ekt_transport = transport\n"
    "    session = agent.session('.', opts)\n";

template <class T>
void add_url_transport(PyObject* module, const char* name, const char* doc) {
  // The signature text is written by hand and must agree with the names and the optional argument
  // that new_url_transport parses. T needs members called url and auth_token.
  auto builder = transport_class<T>(name, doc, new_url_transport<T>, "(url, auth_token=None)");
  builder.property("url", get_field<&T::url>, set_field<&T::url>, "Server URL.", "url")
      .property("auth_token", get_field<&T::auth_token>, set_field<&T::auth_token>,
                "Bearer token sent to the server, or None.", "auth_token");
  add_class<T>(module, builder);
}

}  // namespace

void add_stdio_transport(PyObject* module) {
  auto builder = transport_class<PyStdioTransport>("StdioTransport", kStdioDoc, new_stdio, "(program, args)");
  // The setters use the same OS text conversion as the constructor, so a value assigned later
  // follows the same rules as one passed at creation.
  builder
      .property("program", get_field<&PyStdioTransport::program>, set_os_text_field<&PyStdioTransport::program>,
                "Program to launch.", "program")
      .property("args", get_field<&PyStdioTransport::args>, set_os_text_field<&PyStdioTransport::args>,
                "Arguments passed to the program.", "args");
  add_class<PyStdioTransport>(module, builder);
}

// The two URL classes differ only in their struct, name and documentation.
void add_http_transport(PyObject* module) { add_url_transport<PyHttpTransport>(module, "HttpTransport", kHttpDoc); }

void add_websocket_transport(PyObject* module) {
  add_url_transport<PyWebSocketTransport>(module, "WebSocketTransport", kWebSocketDoc);
}

void add_unix_socket_transport(PyObject* module) {
  auto builder =
      transport_class<PyUnixSocketTransport>("UnixSocketTransport", kUnixSocketDoc, new_unix_socket, "(path)");
  // As in new_unix_socket, the path is converted as OS text and not as an ordinary string.
  builder.property("path", get_field<&PyUnixSocketTransport::path>, set_os_text_field<&PyUnixSocketTransport::path>,
                   "Path of the Unix domain socket.", "path");
  add_class<PyUnixSocketTransport>(module, builder);
}

}  // namespace uruz::py
