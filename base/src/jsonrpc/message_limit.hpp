// The bound on one JSON-RPC message, whatever frames it (a line, an HTTP body, an
// event, a WebSocket message), and the error a message past it gives. Readers
// check it while they read, so a peer can never make them hold more than this.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace uruz::jsonrpc {

inline constexpr size_t kDefaultMaxMessageBytes = size_t{16} << 20;

// "{protocol} message from '{peer}' exceeds {limit} bytes".
std::string message_too_large(std::string_view protocol, std::string_view peer, size_t limit);

}  // namespace uruz::jsonrpc
