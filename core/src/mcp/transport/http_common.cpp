/*
 * Carries the work both HTTP transports do around their own wire format. A listener task pushes
 * notifications into a bounded queue whose receiver waits in the shared state until someone takes
 * it, and destroying the transport cancels that task. For requests, the helpers build the headers,
 * limit the time of an exchange and pull the response out of a plain body or an event stream. Both
 * ways of reading enforce a size bound while data is still arriving, and failures leave them as
 * Error exceptions.
 */
#include "mcp/transport/http_common.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "error.hpp"
#include "json/json_node.hpp"
#include "jsonrpc/envelope.hpp"
#include "jsonrpc/message_limit.hpp"
#include "mcp/transport/http_base.hpp"
#include "net/sse.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace uruz {

namespace {

constexpr size_t kNotificationQueue = 256;

// Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61). No character
// outside the letters lands in that range, '@' for instance becoming '`'.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  return true;
}

// Carriage return and line feed are refused because they would end the header line early. An empty
// value passes, and so do bytes from 0x80 up, which header_value_text refuses.
bool valid_value(const std::string& value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

}  // namespace

// The flag drops before the cancellation, so code woken by it already sees the transport as
// closed. Nothing here waits for the listener to finish.
void HttpTransportState::shut() {
  connected.store(false);
  stop.cancel();
}

runtime::Receiver<McpNotification> HttpTransportState::take_notifications() {
  {
    // Taking and clearing the slot under one lock means two simultaneous callers cannot both get
    // the live receiver.
    std::lock_guard lock(mutex);
    if (notification_slot) {
      runtime::Receiver<McpNotification> out = std::move(*notification_slot);
      notification_slot.reset();
      return out;
    }
  }
  // The sender dies when this function returns, which is what ends the receiver. The same happens
  // when no listener was ever started. The explicit move is needed because a structured binding is
  // not moved from on return by itself.
  auto [sender, ended] = runtime::channel<McpNotification>(1);
  return std::move(ended);
}

HttpMcpTransport::HttpMcpTransport(std::shared_ptr<HttpTransportState> common) : common_(std::move(common)) {}

HttpMcpTransport::~HttpMcpTransport() { common_->shut(); }

runtime::Receiver<McpNotification> HttpMcpTransport::notifications() { return common_->take_notifications(); }

bool HttpMcpTransport::is_connected() const { return common_->connected.load(); }

void start_listener(HttpTransportState& state, Listener listen) {
  auto [queue, notifications] = runtime::channel<McpNotification>(kNotificationQueue);
  {
    std::lock_guard lock(state.mutex);
    // Filled before the task is spawned, so the receiver is already in place when the first
    // notification arrives.
    state.notification_slot.emplace(std::move(notifications));
  }
  // The lambda captures nothing and takes all it needs as parameters, because a coroutine keeps
  // its parameters in its own frame but not the captures of a lambda that is gone by the time it
  // resumes. Holding `l` there also keeps the listener's own captures alive while it runs.
  auto stopped = [](Listener l, runtime::Sender<McpNotification> q,
                    runtime::CancellationToken token) -> asio::awaitable<void> {
    auto listening = l(std::move(q));
    co_await runtime::until_cancelled(std::move(listening), std::move(token));
  };
  runtime::spawn(stopped(std::move(listen), std::move(queue), state.stop));
}

bool same_header_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

HeaderList mcp_default_headers(const std::map<std::string, std::string>& headers) {
  HeaderList out{{"Content-Type", "application/json"}};
  for (const auto& [name, value] : headers) {
    if (!valid_name(name) || !valid_value(value)) continue;
    // Dropping the earlier pair first keeps one header per name. A configured "content-type" thus
    // replaces the default, and of "Accept" and "accept" the second wins, since the map yields
    // upper case first.
    std::erase_if(out, [&](const auto& pair) { return same_header_name(pair.first, name); });
    out.emplace_back(name, value);
  }
  return out;
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::optional<runtime::Clock::duration> request_bound(uint64_t timeout_secs) {
  using std::chrono::seconds;
  // Adding a longer duration to the current time would overflow the clock, so the seconds left
  // until its maximum are the limit. A huge configured value therefore means no bound instead of a
  // deadline in the past.
  const auto room = std::chrono::duration_cast<seconds>(runtime::Clock::time_point::max() - runtime::Clock::now());
  if (timeout_secs >= static_cast<uint64_t>(room.count())) return std::nullopt;
  return seconds(timeout_secs);
}

asio::awaitable<JsonRpcResponse> within_timeout(uint64_t timeout_secs, asio::awaitable<JsonRpcResponse> exchange) {
  const auto bound = request_bound(timeout_secs);
  if (!bound) co_return co_await std::move(exchange);
  auto outcome = co_await runtime::timeout(*bound, std::move(exchange));
  if (!outcome) throw Error(fmt::format("MCP request timed out after {}s", timeout_secs));
  co_return std::move(*outcome);
}

asio::awaitable<std::string> read_whole(ByteStream& body, size_t max_bytes, std::string too_large) {
  std::string out;
  while (auto item = co_await body.next()) {
    if (auto* error = std::get_if<Error>(&*item)) throw *error;
    const auto& piece = std::get<std::string>(*item);
    // Checked before appending, so `out` never grows past the bound. With a bound of 16, pieces of
    // 10 and 6 bytes pass, while 10 and 7 throw.
    if (out.size() + piece.size() > max_bytes) throw Error(too_large);
    out += piece;
  }
  co_return out;
}

std::string too_large_text(const McpPeer& peer) {
  return jsonrpc::message_too_large("MCP", peer.name, peer.max_message_bytes);
}

bool header_value_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

JsonRpcResponse parse_json_rpc_response(const std::string& body) {
  try {
    return json_rpc_response_from_json(parse_json(body));
  } catch (const std::exception& e) {
    throw Error::from(e).context("Failed to parse JSON-RPC response");
  }
}

// Feeds each piece of the body to the event reader and looks at the outcome after each feed. The
// callback returns true to go on to the next event and false once the request is decided; it
// leaves its verdict in `answer` or `failure`, which the loop turns into a return or a throw.
asio::awaitable<JsonRpcResponse> read_sse_response(ByteStream& body, uint64_t id, const McpPeer& peer) {
  SseEventReader reader(peer.max_message_bytes);
  const std::string key = jsonrpc::id_key(id);
  std::optional<JsonRpcResponse> answer;
  std::optional<std::string> failure;
  auto on_event = [&](SseEvent event) {
    if (event.too_large) {
      // The id is recovered from the text that was kept, so an oversized event for some other id
      // is skipped and does not fail this request.
      if (jsonrpc::salvage_id(event.data) != key) return true;
      failure = too_large_text(peer);
      return false;
    }
    JsonNode node;
    try {
      node = parse_json(event.data);
    } catch (const JsonReadError& error) {
      // Too deep or broken, but ours: the request fails now, not at its time-out.
      if (jsonrpc::salvage_id(event.data) != key) return true;
      failure = error.what();
      return false;
    }
    // Tested before the id because the server numbers its own requests: one with id 3 may arrive
    // while the client waits for its response 3.
    if (jsonrpc::kind_of(node) != jsonrpc::MessageKind::Response) return true;
    const JsonNode* found = node.find("id");
    if (!found || jsonrpc::id_key(*found) != key) return true;
    try {
      answer = json_rpc_response_from_json(node);
    } catch (const JsonReadError& error) {
      failure = error.what();
    }
    return false;
  };
  while (auto item = co_await body.next()) {
    if (auto* error = std::get_if<Error>(&*item)) throw Error(*error).context("SSE stream error");
    reader.feed(std::get<std::string>(*item), on_event);
    if (failure) throw Error(*failure);
    if (answer) co_return std::move(*answer);
  }
  throw Error("SSE stream ended without a JSON-RPC response");
}

std::optional<McpNotification> notification_in(const std::string& data) {
  try {
    JsonNode node = parse_json(data);
    // A message with an id is a request or a response. Those and unreadable data both give
    // nothing, so one bad event does not throw into the caller's loop.
    if (node.find("id")) return std::nullopt;
    return McpNotification::from_json_rpc(json_rpc_notification_from_json(node));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace uruz
