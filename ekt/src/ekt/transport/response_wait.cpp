/*
 * Registers a request under its id, then waits for the outcome and maps it to a response or an
 * EktError.
 */
#include "ekt/transport/response_wait.hpp"

#include <utility>

#include "ekt/protocol/ekt_error.hpp"
#include "json/json.hpp"

namespace uruz::ekt {

// Call this before writing the request, or a quick response finds no entry. The key is the id as
// JSON text, quotes included.
jsonrpc::PendingRequests::Slot wait_for(jsonrpc::PendingRequests& pending, const EktRequest& request) {
  return pending.add(to_text(Json(request.id)));
}

boost::asio::awaitable<EktResponse> response_of(jsonrpc::PendingRequests::Slot& slot) {
  // The clock starts here, so time spent writing is not counted.
  slot.start_clock(kResponseWait);
  jsonrpc::PendingRequests::Outcome outcome = co_await slot.outcome();
  using Kind = jsonrpc::PendingRequests::Outcome::Kind;
  switch (outcome.kind) {
    case Kind::Answered: break;
    case Kind::TimedOut: throw EktError::timeout(static_cast<uint64_t>(kResponseWait.count()));
    case Kind::Replaced:
    case Kind::Closed: throw EktError::connection_closed();
    case Kind::Failed: throw EktError::protocol(std::move(outcome.failure));
  }
  try {
    co_return EktResponse::read(outcome.message);
  } catch (const JsonReadError& error) {
    throw EktError::protocol(std::string("Failed to parse response: ") + error.what());
  }
}

}  // namespace uruz::ekt
