/*
 * Carries JSON-RPC messages by POST while a background task holds a GET event stream open and
 * reconnects it. The listener feeds stream chunks to an event reader; an endpoint event sets the
 * address for later POSTs, and other events go through the dispatcher to waiting requests or the
 * notification queue. The connecting call, the listener and each exchange share one
 * reference-counted state, whose endpoint fields are guarded by a mutex. A request registers its
 * id before posting, then takes its answer from the POST body or, after a 202, from the stream.
 */
#include "mcp/transport/http_sse.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/url.hpp>
#include <fmt/format.h>

#include "error.hpp"
#include "json/json_node.hpp"
#include "jsonrpc/dispatcher.hpp"
#include "jsonrpc/envelope.hpp"
#include "jsonrpc/pending_requests.hpp"
#include "log.hpp"
#include "mcp/transport/http_common.hpp"
#include "net/http.hpp"
#include "net/http_status.hpp"
#include "net/sse.hpp"
#include "net/url_mask.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace uruz {

namespace {

// Counted from the state's creation, not from each message, so only early messages can wait.
constexpr auto kEndpointWait = std::chrono::seconds(2);

bool same_origin(const boost::urls::url_view& a, const boost::urls::url_view& b) {
  return a.scheme_id() == b.scheme_id() && a.encoded_host() == b.encoded_host() && a.port_number() == b.port_number() &&
         a.encoded_userinfo() == b.encoded_userinfo();
}

}  // namespace

struct HttpSseTransport::State : HttpTransportState {
  std::string base_url;
  std::string stream_url;
  // A one-way latch: it stays cancelled across reconnects, so later messages go out without
  // waiting, using the last endpoint stored.
  runtime::CancellationToken endpoint_known;  // cancelled once the endpoint event came
  // Set before the health probe runs, so a probe taking 1.5 s leaves only 0.5 s of the endpoint
  // wait.
  runtime::Clock::time_point opened = runtime::Clock::now();

  // Under the mutex:
  std::optional<std::string> endpoint;        // where messages go, from the stream
  // Never set together with the endpoint: storing one clears the other.
  std::optional<std::string> endpoint_error;  // an endpoint refused
  // The requests whose answers come on the stream.
  std::shared_ptr<jsonrpc::PendingRequests> waiting = std::make_shared<jsonrpc::PendingRequests>();
  // Must stay declared after the URL and the waiting table, since members are built in declaration
  // order and its construction uses both.
  jsonrpc::Dispatcher dispatcher;  // the listener's

  State(std::string url, HttpTransport c, uint64_t timeout, McpPeer p)
      : HttpTransportState(std::move(c), timeout, std::move(p)),
        base_url(without_trailing_slashes(std::move(url))),
        dispatcher(waiting, "MCP", peer.name.empty() ? mask_url(base_url) : peer.name, peer.max_message_bytes) {
    // The same fallback the dispatcher was given, so errors built from the peer carry the same
    // name.
    if (peer.name.empty()) peer.name = mask_url(base_url);
    stream_url = base_url.ends_with("/sse") ? base_url : base_url + "/sse";
  }

  void fail_waiting(const std::string& why) { waiting->fail_all(why); }

  void take_endpoint(const std::string& data) {
    std::string target, error;
    auto base = boost::urls::parse_uri(stream_url);
    auto reference = boost::urls::parse_uri_reference(data);
    if (base && reference) {
      boost::urls::url resolved;
      if (boost::urls::resolve(*base, *reference, resolved) && same_origin(*base, resolved))
        target = std::string(resolved.buffer());
    }
    std::lock_guard lock(mutex);
    if (target.empty()) {
      endpoint_error = fmt::format("MCP SSE endpoint is not on the server's origin: {}", mask_url(data));
      endpoint.reset();
    } else {
      endpoint = std::move(target);
      endpoint_error.reset();
    }
    // Done for a refusal too, so waiting senders wake and throw instead of sitting out the wait.
    // The result is stored first, and a woken sender must take the mutex to read it.
    endpoint_known.cancel();
  }

  void take_message(const SseEvent& event, runtime::Sender<McpNotification>& queue) {
    if (event.too_large) {
      if (!dispatcher.too_large(event.data)) log::warn("{}", dispatcher.too_large_text());
      return;
    }
    // Responses are handed to their waiting requests inside this call; what is left to handle here
    // is notifications and unreadable text.
    jsonrpc::Dispatcher::Inbound inbound = dispatcher.take(event.data);
    using Kind = jsonrpc::Dispatcher::Inbound::Kind;
    if (inbound.kind == Kind::Unreadable) {
      log::debug("Failed to parse SSE data as JSON-RPC notification: {}", inbound.error);
      return;
    }
    if (inbound.kind != Kind::Notification) return;
    try {
      // Nobody may take the stream: a full queue drops what comes, reading goes on.
      queue.try_send(McpNotification::from_json_rpc(json_rpc_notification_from_json(inbound.message)));
    } catch (const JsonReadError& error) {
      log::debug("Failed to parse SSE data as JSON-RPC notification: {}", error.what());
    }
  }
};

namespace {

using SseState = HttpSseTransport::State;

// One GET of the stream; true when it was answered with a success.
asio::awaitable<bool> listen_once(const std::shared_ptr<SseState>& state, runtime::Sender<McpNotification>& queue) {
  HttpRequest get;
  get.method = "GET";
  get.url = state->stream_url;
  get.headers = {{"Accept", "text/event-stream"}};
  log::debug("Connecting to MCP SSE endpoint: {}", mask_url(state->stream_url));
  HttpStreamReply reply;
  try {
    auto sending = state->client.send_streaming(std::move(get));
    reply = co_await std::move(sending);
  } catch (const std::exception& e) {
    log::warn("SSE connection failed: {}", e.what());
    co_return false;
  }
  // Returning false keeps the listener's delay growing, as a failed connection does.
  if (!is_success(reply.status)) {
    log::warn("SSE connection failed with status {}", reply.status);
    co_return false;
  }
  log::info("Connected to MCP SSE endpoint: {}", mask_url(state->stream_url));
  SseEventReader reader(state->peer.max_message_bytes);
  while (auto item = co_await reply.body.next()) {
    // Looked at as each item arrives, so data read after a close is not delivered.
    if (!state->connected.load()) break;
    if (auto* error = std::get_if<Error>(&*item)) {
      log::warn("SSE stream error: {}", error->message());
      break;
    }
    // Chunks need not match event boundaries, so one reader lives for the whole stream and may
    // yield no event or several from a chunk.
    reader.feed(std::get<std::string>(*item), [&](SseEvent event) {
      // An oversized endpoint event takes the other branch, so its data is never resolved as an
      // address.
      if (event.event == "endpoint" && !event.too_large) state->take_endpoint(event.data);
      else state->take_message(event, queue);
      return true;
    });
  }
  log::debug("SSE stream ended, will reconnect");
  // Answers owed on this stream cannot be expected on the next one, so their requests fail now
  // rather than at their time-out.
  state->fail_waiting("MCP SSE stream ended before the response arrived");
  co_return true;
}

// Takes the state by value so the coroutine's frame keeps it alive between connections.
asio::awaitable<void> sse_listener(std::shared_ptr<SseState> state, runtime::Sender<McpNotification> queue) {
  uint64_t delay_ms = kListenerFirstDelayMs;
  while (state->connected.load()) {
    // An accepted stream resets the delay even if it ended quickly; only unanswered or refused
    // attempts in a row lengthen it.
    if (co_await listen_once(state, queue)) delay_ms = kListenerFirstDelayMs;
    if (!state->connected.load()) break;
    log::debug("SSE reconnecting after delay: {} ms", delay_ms);
    co_await runtime::sleep(std::chrono::milliseconds(delay_ms));
    // Doubled after the sleep, so repeated failures wait 500, 1000, 2000 ms and so on; 16000
    // doubles to 32000 and is capped at 30000.
    delay_ms = std::min(delay_ms * 2, kListenerMaxDelayMs);
  }
}

HttpRequest post(const std::string& url, const std::string& body, size_t max_body) {
  HttpRequest out;
  out.method = "POST";
  out.url = url;
  out.body = std::make_shared<const BodyString>(body.begin(), body.end());
  out.max_body = max_body;
  return out;
}

// GET "{base}/health", its answer dropped unread; nothing but a debug line when
// none comes within the time-out.
asio::awaitable<void> probe_health(std::shared_ptr<SseState> state) {
  // Captures nothing and takes the state as a parameter, which the coroutine frame copies. The
  // empty response only satisfies the type the time-out helper is used with.
  auto probe = [](std::shared_ptr<SseState> s) -> asio::awaitable<JsonRpcResponse> {
    HttpRequest get;
    get.method = "GET";
    get.url = s->base_url + "/health";
    get.read_error_body = false;
    auto sending = s->client.send_streaming(std::move(get));
    co_await std::move(sending);
    co_return JsonRpcResponse{};
  };
  try {
    co_await within_timeout(state->timeout_secs, probe(state));
  } catch (const std::exception& e) {
    log::debug("MCP server health check failed (non-fatal, will attempt SSE connection) url={} error={}",
               mask_url(state->base_url), e.what());
  }
}

// Where the next message goes: the stream's endpoint, once known or within the
// first seconds after opening; else "{base}/message".
asio::awaitable<std::optional<std::string>> stream_endpoint(const std::shared_ptr<SseState>& state) {
  // A message sent 0.5 s after opening waits up to 1.5 s; after 2 s it does not wait, but an
  // endpoint that arrived late is still used.
  const auto left = state->opened + kEndpointWait - runtime::Clock::now();
  if (!state->endpoint_known.is_cancelled() && left > runtime::Clock::duration::zero())
    co_await runtime::timeout(left, state->endpoint_known.cancelled());
  // Locked only after the wait, so the mutex is not held across a suspension.
  std::lock_guard lock(state->mutex);
  if (state->endpoint_error) throw Error(*state->endpoint_error);
  co_return state->endpoint;
}

}  // namespace

asio::awaitable<std::shared_ptr<HttpSseTransport>> HttpSseTransport::connect_with_timeout(
    std::string url, std::map<std::string, std::string> headers, uint64_t timeout_secs, McpPeer peer) {
  auto client = build_http_client(std::nullopt, mcp_default_headers(headers));
  auto state = std::make_shared<SseState>(std::move(url), std::move(client), timeout_secs, std::move(peer));
  co_await probe_health(state);
  start_listener(*state,
                 [state](runtime::Sender<McpNotification> queue) { return sse_listener(state, std::move(queue)); });
  // The constructor is private, which rules out make_shared here.
  co_return std::shared_ptr<HttpSseTransport>(new HttpSseTransport(std::move(state)));
}

HttpSseTransport::HttpSseTransport(std::shared_ptr<SseState> state)
    : HttpMcpTransport(state), state_(std::move(state)) {}

asio::awaitable<JsonRpcResponse> HttpSseTransport::request(JsonRpcRequest request) {
  // A local copy keeps the state alive if the transport is released while the request is
  // suspended.
  auto state = state_;
  if (!state->connected.load()) throw Error("Transport not connected");
  auto exchange = [](std::shared_ptr<SseState> s, JsonRpcRequest r) -> asio::awaitable<JsonRpcResponse> {
    const auto endpoint = co_await stream_endpoint(s);
    const std::string url = endpoint.value_or(s->base_url + "/message");
    std::optional<jsonrpc::PendingRequests::Slot> streamed;
    // Registered before the POST, since the answer may come on the stream before the 202 does.
    // Without an endpoint there is no slot and the body must hold the answer.
    if (endpoint) streamed.emplace(s->waiting->add(jsonrpc::id_key(r.id)));
    HttpReply reply;
    try {
      auto sending = s->client.send(post(url, to_text(r), s->peer.max_message_bytes));
      reply = co_await std::move(sending);
    } catch (const HttpBodyTooLarge&) {
      throw Error(too_large_text(s->peer));
    } catch (const std::exception& e) {
      throw Error::from(e).context(fmt::format("HTTP request to {} failed", mask_url(url)));
    }
    if (!is_success(reply.status))
      throw Error(fmt::format("MCP server returned HTTP {}: {}", status_text(reply.status), reply.body));
    if (streamed && reply.status == 202) {
      jsonrpc::PendingRequests::Outcome answer = co_await streamed->outcome();
      using Kind = jsonrpc::PendingRequests::Outcome::Kind;
      if (answer.kind == Kind::Failed) throw Error(answer.failure);
      // Covers outcomes with neither an answer nor a failure text.
      if (answer.kind != Kind::Answered) throw Error("MCP SSE stream ended before the response arrived");
      try {
        co_return json_rpc_response_from_json(answer.message);
      } catch (const JsonReadError& error) {
        throw Error(error.what());
      }
    }
    // Reached by any success other than a 202 with a slot, so a 202 without a known endpoint also
    // has its body parsed.
    co_return parse_json_rpc_response(reply.body);
  };
  // One limit covers the endpoint wait, the POST and the wait for the streamed answer together.
  co_return co_await within_timeout(state->timeout_secs, exchange(state, std::move(request)));
}

asio::awaitable<void> HttpSseTransport::notify(JsonRpcNotification notification) {
  auto state = state_;
  if (!state->connected.load()) throw Error("Transport not connected");
  auto exchange = [](std::shared_ptr<SseState> s, JsonRpcNotification n) -> asio::awaitable<JsonRpcResponse> {
    const auto endpoint = co_await stream_endpoint(s);
    const std::string url = endpoint.value_or(s->base_url + "/message");
    HttpReply reply;
    try {
      auto sending = s->client.send(post(url, to_text(n), s->peer.max_message_bytes));
      reply = co_await std::move(sending);
    } catch (const std::exception& e) {
      throw Error::from(e).context(fmt::format("HTTP notification to {} failed", mask_url(url)));
    }
    // Unlike a request, a notification the server rejects is only logged; the caller sees an
    // exception when the POST itself fails or time runs out.
    if (!is_success(reply.status)) log::warn("MCP notification returned non-success status: {}", reply.status);
    co_return JsonRpcResponse{};
  };
  co_await within_timeout(state->timeout_secs, exchange(state, std::move(notification)));
}

// Like any awaitable coroutine, it does nothing until awaited. Requests waiting on the stream are
// failed here, without waiting for the listener to finish.
asio::awaitable<void> HttpSseTransport::close() {
  state_->shut();
  state_->fail_waiting("Transport not connected");
  co_return;
}

}  // namespace uruz
