// Turning a Python `SessionOptions` (and the keyword arguments of the Agent
// methods) into the engine's `SessionOptions`, in two steps:
//  - `read_session_options` runs with the interpreter lock held: it copies every
//    value out of the Python record and recognises the object-valued properties by
//    their class, so that nothing Python is needed afterwards;
//  - `build_engine_session_options` is an awaitable on the runtime, the first
//    step of the session call the Python method blocks on: it calls the engine's
//    builders (loading skill directories on the blocking pool, opening the file
//    session store, connecting to the EKT hook server and making its handshake)
//    and writes the "rir-uruz: " lines for the pieces it leaves out to the
//    process's standard error.
// Neither step fails: a value that cannot be used is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "parsers.hpp"
#include "session/session_options.hpp"
#include "session_options.hpp"
#include "transports.hpp"

namespace uruz::py {

// The plain values of one session's options, free of Python objects.
struct OptionsRequest : SessionOptionValues {
  struct FileStore {
    std::string dir;
  };
  struct MemoryStore {
    std::shared_ptr<SessionStore> store;  // the Python object's own
  };

  std::optional<std::string> memory_dir;
  std::variant<std::monostate, FileStore, MemoryStore> session_store;
  bool default_security = false;
  // The registry of the options' DocumentParserRegistry, shared with that object.
  std::shared_ptr<const DocumentParserRegistry> document_parsers;
  // Plugins in list order; none for an object of a class that is not a plugin.
  std::vector<std::optional<PySkillPlugin>> plugins;
  bool permissive = false;
  std::variant<std::monostate, PyStdioTransport, PyHttpTransport, PyWebSocketTransport, PyUnixSocketTransport>
      ekt_transport;
};

// Lock held. Objects of classes the options do not recognise are left out here,
// without a message (plugins excepted: see OptionsRequest::plugins).
OptionsRequest read_session_options(const PySessionOptions& options);

// On the runtime; the interpreter lock is not needed.
boost::asio::awaitable<uruz::SessionOptions> build_engine_session_options(OptionsRequest request);

}  // namespace uruz::py
