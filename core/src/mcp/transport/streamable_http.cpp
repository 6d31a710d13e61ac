/*
 * Turns outgoing JSON-RPC messages into HTTP POSTs read under a time limit, while a separate
 * coroutine listens for what the server sends unasked. The transport, the listener and each
 * running exchange hold one state by shared pointer, so it outlives a transport released in
 * mid-call. `request` stores the session id found in a reply; later POSTs and `close` read it
 * under the same mutex. The `connected` flag is checked before a message is sent and between the
 * listener's steps, and `close` shuts the state before it ends the session.
 */
#include "mcp/transport/streamable_http.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "error.hpp"
#include "held_secrets.hpp"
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

struct StreamableHttpTransport::State : HttpTransportState {
  std::string url;
  std::string shown_url;  // masked, for logs and errors
  std::optional<std::string> session_id;

  // `mask_url` reads the member `url`, not the moved-from `u`; this works because `url` is
  // declared before `shown_url` and so is initialised first.
  State(std::string u, HttpTransport c, uint64_t timeout, McpPeer p)
      : HttpTransportState(std::move(c), timeout, std::move(p)), url(std::move(u)), shown_url(mask_url(url)) {
    if (peer.name.empty()) peer.name = shown_url;
  }

  HeaderList request_headers() {
    HeaderList out{{"Accept", "application/json, text/event-stream"}};
    std::lock_guard lock(mutex);
    if (session_id) out.emplace_back("Mcp-Session-Id", *session_id);
    return out;
  }

  void capture_session_id(const HeaderList& headers) {
    auto id = find_header(headers, "mcp-session-id");
    // A reply with no usable id leaves the earlier one in place, so a server need not repeat it.
    if (!id || id->empty() || !header_value_text(*id)) return;
    std::lock_guard lock(mutex);
    session_id = std::move(id);
  }

  HttpRequest post(const std::string& body) {
    HttpRequest out;
    out.method = "POST";
    out.url = url;
    out.headers = request_headers();
    out.body = std::make_shared<const BodyString>(body.begin(), body.end());
    out.max_body = peer.max_message_bytes;
    return out;
  }
};

namespace {

using HttpState = StreamableHttpTransport::State;

// Runs one GET stream to its end and reports through the flags, which the caller must pass in as
// false. No flag set means the GET failed or threw, `refused` a non-success status, `answered`
// alone a stream that opened and later ended, and `receiver_gone` that nobody takes notifications
// any more.
asio::awaitable<void> listen_once(const std::shared_ptr<HttpState>& state, runtime::Sender<McpNotification>& queue,
                                  bool& refused, bool& answered, bool& receiver_gone) {
  HttpRequest get;
  get.method = "GET";
  get.url = state->url;
  get.headers = {{"Accept", "text/event-stream"}};
  HttpStreamReply reply;
  try {
    auto sending = state->client.send_streaming(std::move(get));
    reply = co_await std::move(sending);
  } catch (const std::exception& e) {
    log::debug("Streamable HTTP SSE GET failed: {}", e.what());
    co_return;
  }
  if (!is_success(reply.status)) {
    log::debug("Streamable HTTP GET SSE not supported by server (status {}), skipping", reply.status);
    refused = true;
    co_return;
  }
  answered = true;
  SseEventReader reader(state->peer.max_message_bytes);
  std::vector<McpNotification> found;
  while (auto item = co_await reply.body.next()) {
    if (!state->connected.load()) co_return;
    if (auto* error = std::get_if<Error>(&*item)) {
      log::warn("Streamable HTTP SSE stream error: {}", error->message());
      co_return;
    }
    // The callback is a plain function and cannot await, so it collects the notifications in
    // `found`; the loop below then queues them in the order they came.
    reader.feed(std::get<std::string>(*item), [&](SseEvent event) {
      if (event.too_large) log::warn("{}", too_large_text(state->peer));
      else if (auto notification = notification_in(event.data)) found.push_back(std::move(*notification));
      return true;
    });
    for (auto& notification : found) {
      if (!co_await queue.send_unless_closed(std::move(notification))) {
        receiver_gone = true;
        co_return;
      }
    }
    found.clear();
  }
}

asio::awaitable<void> http_listener(std::shared_ptr<HttpState> state, runtime::Sender<McpNotification> queue) {
  uint64_t delay_ms = kListenerFirstDelayMs;
  while (state->connected.load()) {
    bool refused = false, answered = false, receiver_gone = false;
    co_await listen_once(state, queue, refused, answered, receiver_gone);
    if (refused || receiver_gone || !state->connected.load()) co_return;
    // An opened stream resets the delay before the sleep, so a dropped one is retried after 500
    // ms. Failed GETs in a row wait 500, 1000, 2000, 4000, 8000 and 16000 ms, then 30000, since
    // 32000 is over the cap. The loop condition tests `connected` again after the sleep.
    if (answered) delay_ms = kListenerFirstDelayMs;
    co_await runtime::sleep(std::chrono::milliseconds(delay_ms));
    delay_ms = std::min(delay_ms * 2, kListenerMaxDelayMs);
  }
}

}  // namespace

asio::awaitable<std::shared_ptr<StreamableHttpTransport>> StreamableHttpTransport::connect_with_timeout(
    std::string url, std::map<std::string, std::string> headers, uint64_t timeout_secs, McpPeer peer) {
  auto client = build_http_client(std::nullopt, mcp_default_headers(headers));
  auto state = std::make_shared<HttpState>(without_trailing_slashes(std::move(url)), std::move(client), timeout_secs,
                                           std::move(peer));
  // The listener captures its own reference to the state, not the transport; the last line can
  // therefore move `state` away.
  start_listener(*state,
                 [state](runtime::Sender<McpNotification> queue) { return http_listener(state, std::move(queue)); });
  co_return std::shared_ptr<StreamableHttpTransport>(new StreamableHttpTransport(std::move(state)));
}

StreamableHttpTransport::StreamableHttpTransport(std::shared_ptr<HttpState> state)
    : HttpMcpTransport(state), state_(std::move(state)) {}

asio::awaitable<JsonRpcResponse> StreamableHttpTransport::request(JsonRpcRequest request) {
  auto state = state_;
  if (!state->connected.load()) throw Error("Transport not connected");
  // The lambda captures nothing and takes its data as parameters, because parameters live in the
  // coroutine's frame while captures would live in the lambda object.
  auto exchange = [](std::shared_ptr<HttpState> s, JsonRpcRequest r) -> asio::awaitable<JsonRpcResponse> {
    HttpStreamReply reply;
    try {
      auto sending = s->client.send_streaming(s->post(to_text(r)));
      reply = co_await std::move(sending);
    } catch (const HttpSendError& e) {
      throw Error::from(e).context(fmt::format("Streamable HTTP POST to {} failed", s->shown_url));
    }
    if (!is_success(reply.status)) {
      // A refusal quotes what the server was sent; its body may be cut at the
      // message bound, inside a secret.
      const TextEnd end = reply.error_body_cut ? TextEnd::Cut : TextEnd::Whole;
      throw Error(fmt::format("MCP server returned HTTP {}: {}", status_text(reply.status),
                              mask_held_secrets(std::move(reply.error_body), end)));
    }
    // Done after the status check, so a refusal cannot change the session, and before the body is
    // read, so a broken body does not lose the id.
    s->capture_session_id(reply.headers);
    auto type = find_header(reply.headers, "content-type");
    // A substring search, so that "text/event-stream; charset=utf-8" matches too. Any other type,
    // or none, is read as one JSON body.
    if (type && header_value_text(*type) && type->find("text/event-stream") != std::string::npos)
      co_return co_await read_sse_response(reply.body, r.id, s->peer);
    std::string body;
    const std::string too_large = too_large_text(s->peer);
    try {
      body = co_await read_whole(reply.body, s->peer.max_message_bytes, too_large);
    } catch (const std::exception& e) {
      // The text handed to `read_whole` is compared to tell an oversized body from other read
      // failures; it is thrown again without added context.
      if (e.what() == too_large) throw Error(too_large);
      throw Error::from(e).context("Failed to parse JSON-RPC response");
    }
    co_return parse_json_rpc_response(body);
  };
  co_return co_await within_timeout(state->timeout_secs, exchange(state, std::move(request)));
}

asio::awaitable<void> StreamableHttpTransport::notify(JsonRpcNotification notification) {
  auto state = state_;
  if (!state->connected.load()) throw Error("Transport not connected");
  auto exchange = [](std::shared_ptr<HttpState> s, JsonRpcNotification n) -> asio::awaitable<JsonRpcResponse> {
    HttpReply reply;
    try {
      auto sending = s->client.send(s->post(to_text(n)));
      reply = co_await std::move(sending);
    } catch (const std::exception& e) {
      throw Error::from(e).context(fmt::format("Streamable HTTP notification to {} failed", s->shown_url));
    }
    // A refused notification is logged and not thrown, unlike a refused request; a failed send or
    // a time-out still throws. The empty response returned below carries nothing and is discarded.
    if (!is_success(reply.status))
      log::warn("Streamable HTTP notification returned non-success status: {}", reply.status);
    co_return JsonRpcResponse{};
  };
  co_await within_timeout(state->timeout_secs, exchange(state, std::move(notification)));
}

asio::awaitable<void> StreamableHttpTransport::close() {
  auto state = state_;
  state->shut();
  std::optional<std::string> id;
  {
    // The id is copied in a scope of its own, so the mutex is free again before the coroutine
    // suspends on the DELETE.
    std::lock_guard lock(state->mutex);
    id = state->session_id;
  }
  if (!id) co_return;
  auto ending = [](std::shared_ptr<HttpState> s, std::string session) -> asio::awaitable<JsonRpcResponse> {
    HttpRequest request;
    request.method = "DELETE";
    request.url = s->url;
    request.headers = {{"Mcp-Session-Id", std::move(session)}};
    auto sending = s->client.send(std::move(request));
    co_await std::move(sending);
    co_return JsonRpcResponse{};
  };
  // Ending the session is best effort: a failure or time-out is logged, and `close` still returns
  // normally.
  try {
    co_await within_timeout(state->timeout_secs, ending(state, std::move(*id)));
  } catch (const std::exception& e) {
    log::debug("Streamable HTTP session DELETE failed: {}", e.what());
  }
}

}  // namespace uruz
