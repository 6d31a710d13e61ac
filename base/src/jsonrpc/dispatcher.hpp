// The receiving half of a JSON-RPC connection, above its framing: each message is
// parsed once and sorted. A response goes to the request waiting for its id; a
// message that names a waiting request but cannot be read (too large, nested too
// deep, broken) fails that request at once with the reader's error. Requests and
// notifications of the peer, and what is no message, go back to the transport,
// which alone knows what to do with them. One reader task uses a dispatcher.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "json/json_node.hpp"
#include "jsonrpc/pending_requests.hpp"

namespace uruz::jsonrpc {

class Dispatcher {
 public:
  // `protocol` and `peer` name the connection in the too-large error.
  Dispatcher(std::shared_ptr<PendingRequests> pending, std::string protocol, std::string peer, size_t max_message);

  struct Inbound {
    enum class Kind {
      Handled,       // delivered, failed its request, or dropped (an id nobody waits for)
      Request,       // the peer's own request: `message`
      Notification,  // `message`
      Unreadable,    // not a message: `error` holds the reader's error, empty for JSON of another shape
    };
    Kind kind = Kind::Handled;
    JsonNode message;
    std::string error;
  };

  Inbound take(std::string_view text);

  // A message past the limit, by its first bytes: fails the request its id names
  // with `too_large_text()`; false when no waiting request could be told.
  bool too_large(std::string_view prefix);

  // "{protocol} message from '{peer}' exceeds {limit} bytes".
  const std::string& too_large_text() const { return too_large_; }
  size_t max_message() const { return max_; }
  PendingRequests& pending() { return *pending_; }

 private:
  std::shared_ptr<PendingRequests> pending_;
  size_t max_;
  std::string too_large_;
};

}  // namespace uruz::jsonrpc
