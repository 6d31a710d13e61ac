// What the two HTTP transports share: their state's common part and its listener
// task, their default headers, the time limit of one exchange, and reading a
// JSON-RPC response from a body or an event stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mcp/protocol/json_rpc.hpp"
#include "mcp/transport/transport.hpp"
#include "net/http_transport.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/time.hpp"

namespace uruz {

// The listener's back-off: the wait before the first reconnection, doubled after
// each failed one up to the last.
inline constexpr uint64_t kListenerFirstDelayMs = 500;
inline constexpr uint64_t kListenerMaxDelayMs = 30000;

// The part of a transport's state that both kinds keep, shared with its listener.
struct HttpTransportState {
  HttpTransportState(HttpTransport c, uint64_t timeout, McpPeer p)
      : client(std::move(c)), timeout_secs(timeout), peer(std::move(p)) {}

  // Marks the transport closed and stops its listener.
  void shut();
  // The listener's notifications the first time; later a receiver that has ended.
  runtime::Receiver<McpNotification> take_notifications();

  HttpTransport client;
  uint64_t timeout_secs = 60;
  McpPeer peer;
  std::atomic<bool> connected{true};
  runtime::CancellationToken stop;
  std::mutex mutex;  // guards the members of the transport kinds and the slot below
  std::optional<runtime::Receiver<McpNotification>> notification_slot;
};

// Runs `listen` in a task of its own with a queue of 256 notifications, until the
// state's `stop` is cancelled; the queue's receiver goes to its slot.
using Listener = std::function<boost::asio::awaitable<void>(runtime::Sender<McpNotification>)>;
void start_listener(HttpTransportState& state, Listener listen);

// "Content-Type: application/json", then each configured pair whose name is an
// HTTP token and whose value holds no control byte, replacing one of the same name.
HeaderList mcp_default_headers(const std::map<std::string, std::string>& headers);

std::string without_trailing_slashes(std::string url);

// Whether two header names are the same, ASCII case ignored.
bool same_header_name(std::string_view a, std::string_view b);

// `timeout_secs` as a duration; nullopt when the clock cannot reach that far (no bound).
std::optional<runtime::Clock::duration> request_bound(uint64_t timeout_secs);

// Runs `exchange` for at most `timeout_secs`; fails with "MCP request timed out
// after {}s" when the time runs out first.
boost::asio::awaitable<JsonRpcResponse> within_timeout(uint64_t timeout_secs,
                                                       boost::asio::awaitable<JsonRpcResponse> exchange);

// The whole body; the error that ended it is thrown, and Error `too_large` as soon
// as it passes `max_bytes`.
boost::asio::awaitable<std::string> read_whole(ByteStream& body, size_t max_bytes, std::string too_large);

// A JSON body read as a response; fails "Failed to parse JSON-RPC response".
JsonRpcResponse parse_json_rpc_response(const std::string& body);

// The response with id `id` from an event stream: notifications and the server's
// requests on it are skipped. Fails "SSE stream error" over a broken body, "SSE
// stream ended without a JSON-RPC response" at its end, and at once when an event
// for `id` passes `peer`'s bound or cannot be read.
boost::asio::awaitable<JsonRpcResponse> read_sse_response(ByteStream& body, uint64_t id, const McpPeer& peer);

// "MCP message from '{peer}' exceeds {limit} bytes".
std::string too_large_text(const McpPeer& peer);

// Whether a header value may be sent and kept: visible ASCII, space and tab.
bool header_value_text(std::string_view value);

// The notification an event's data carries, if it is one.
std::optional<McpNotification> notification_in(const std::string& data);

// Whether a status is a success (200..299).
inline bool is_success(uint16_t status) { return status >= 200 && status < 300; }

}  // namespace uruz
