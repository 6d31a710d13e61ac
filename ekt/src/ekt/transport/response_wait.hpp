// What the hook-server transports share above the JSON-RPC layer's table of
// waiting requests: the key a request waits under and the wait for its response,
// with the protocol's errors.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ekt/protocol/messages.hpp"
#include "jsonrpc/pending_requests.hpp"

namespace uruz::ekt {

// How long a request waits for its response after it is written.
inline constexpr std::chrono::milliseconds kResponseWait{10000};

// Registers the request's id in `pending`.
jsonrpc::PendingRequests::Slot wait_for(jsonrpc::PendingRequests& pending, const EktRequest& request);

// The response, within kResponseWait from now. Throws EktError: Timeout carrying
// 10000, ConnectionClosed when the entry went without a response (replaced, or
// the connection ended), Protocol when
// the response could not be read or passed the message bound.
boost::asio::awaitable<EktResponse> response_of(jsonrpc::PendingRequests::Slot& slot);

}  // namespace uruz::ekt
