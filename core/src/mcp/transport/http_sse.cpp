#include "mcp/transport/http_sse.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/url.hpp>
#include <fmt/format.h>

#include "error.hpp"
#include "json/json_node.hpp"
#include "log.hpp"
#include "mcp/transport/http_common.hpp"
#include "net/http.hpp"
#include "net/http_status.hpp"
#include "net/sse.hpp"
#include "net/url_mask.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace uruz {

namespace {

constexpr auto kEndpointWait = std::chrono::seconds(2);

// Where a waiting request's answer goes: the response, or the text it fails with.
using Answer = std::variant<JsonRpcResponse, std::string>;

bool same_origin(const boost::urls::url_view& a, const boost::urls::url_view& b) {
  return a.scheme_id() == b.scheme_id() && a.encoded_host() == b.encoded_host() && a.port_number() == b.port_number() &&
         a.encoded_userinfo() == b.encoded_userinfo();
}

}  // namespace

struct HttpSseTransport::State : HttpTransportState {
  std::string base_url;
  std::string stream_url;
  runtime::CancellationToken endpoint_known;  // cancelled once the endpoint event came
  runtime::Clock::time_point opened = runtime::Clock::now();

  // Under the mutex:
  std::optional<std::string> endpoint;        // where messages go, from the stream
  std::optional<std::string> endpoint_error;  // an endpoint refused
  std::map<uint64_t, runtime::OneshotSender<Answer>> waiting;

  State(std::string url, HttpTransport c, uint64_t timeout)
      : HttpTransportState(std::move(c), timeout), base_url(without_trailing_slashes(std::move(url))) {
    stream_url = base_url.ends_with("/sse") ? base_url : base_url + "/sse";
  }

  void fail_waiting(const std::string& why) {
    std::map<uint64_t, runtime::OneshotSender<Answer>> failed;
    {
      std::lock_guard lock(mutex);
      failed.swap(waiting);
    }
    for (auto& [id, sender] : failed) sender.send(Answer(why));
  }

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
    endpoint_known.cancel();
  }

  void take_message(const std::string& data, runtime::Sender<McpNotification>& queue) {
    JsonNode node;
    try {
      node = parse_json(data);
    } catch (const std::exception& e) {
      log::debug("Failed to parse SSE data as JSON-RPC notification: {}", e.what());
      return;
    }
    if (!node.find("method")) {
      try {
        JsonRpcResponse response = json_rpc_response_from_json(node);
        if (!response.id) return;
        std::optional<runtime::OneshotSender<Answer>> sender;
        {
          std::lock_guard lock(mutex);
          auto it = waiting.find(*response.id);
          if (it == waiting.end()) return;
          sender.emplace(std::move(it->second));
          waiting.erase(it);
        }
        sender->send(Answer(std::move(response)));
      } catch (const std::exception&) {
      }
      return;
    }
    if (auto notification = notification_in(data)) {
      // Nobody may take the stream: a full queue drops what comes, reading goes on.
      queue.try_send(std::move(*notification));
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
  if (!is_success(reply.status)) {
    log::warn("SSE connection failed with status {}", reply.status);
    co_return false;
  }
  log::info("Connected to MCP SSE endpoint: {}", mask_url(state->stream_url));
  SseEventReader reader;
  while (auto item = co_await reply.body.next()) {
    if (!state->connected.load()) break;
    if (auto* error = std::get_if<Error>(&*item)) {
      log::warn("SSE stream error: {}", error->message());
      break;
    }
    reader.feed(std::get<std::string>(*item), [&](SseEvent event) {
      if (event.event == "endpoint") state->take_endpoint(event.data);
      else state->take_message(event.data, queue);
      return true;
    });
  }
  log::debug("SSE stream ended, will reconnect");
  state->fail_waiting("MCP SSE stream ended before the response arrived");
  co_return true;
}

asio::awaitable<void> sse_listener(std::shared_ptr<SseState> state, runtime::Sender<McpNotification> queue) {
  uint64_t delay_ms = kListenerFirstDelayMs;
  while (state->connected.load()) {
    if (co_await listen_once(state, queue)) delay_ms = kListenerFirstDelayMs;
    if (!state->connected.load()) break;
    log::debug("SSE reconnecting after delay: {} ms", delay_ms);
    co_await runtime::sleep(std::chrono::milliseconds(delay_ms));
    delay_ms = std::min(delay_ms * 2, kListenerMaxDelayMs);
  }
}

HttpRequest post(const std::string& url, const std::string& body) {
  HttpRequest out;
  out.method = "POST";
  out.url = url;
  out.body = std::make_shared<const BodyString>(body.begin(), body.end());
  return out;
}

// Where the next message goes: the stream's endpoint, once known or within the
// first seconds after opening; else "{base}/message".
asio::awaitable<std::optional<std::string>> stream_endpoint(const std::shared_ptr<SseState>& state) {
  const auto left = state->opened + kEndpointWait - runtime::Clock::now();
  if (!state->endpoint_known.is_cancelled() && left > runtime::Clock::duration::zero())
    co_await runtime::timeout(left, state->endpoint_known.cancelled());
  std::lock_guard lock(state->mutex);
  if (state->endpoint_error) throw Error(*state->endpoint_error);
  co_return state->endpoint;
}

}  // namespace

asio::awaitable<std::shared_ptr<HttpSseTransport>> HttpSseTransport::connect_with_timeout(
    std::string url, std::map<std::string, std::string> headers, uint64_t timeout_secs) {
  auto client = build_http_client(std::nullopt, mcp_default_headers(headers));
  auto state = std::make_shared<SseState>(std::move(url), std::move(client), timeout_secs);
  start_listener(*state,
                 [state](runtime::Sender<McpNotification> queue) { return sse_listener(state, std::move(queue)); });
  co_return std::shared_ptr<HttpSseTransport>(new HttpSseTransport(std::move(state)));
}

HttpSseTransport::HttpSseTransport(std::shared_ptr<SseState> state)
    : HttpMcpTransport(state), state_(std::move(state)) {}

asio::awaitable<JsonRpcResponse> HttpSseTransport::request(JsonRpcRequest request) {
  auto state = state_;
  if (!state->connected.load()) throw Error("Transport not connected");
  auto exchange = [](std::shared_ptr<SseState> s, JsonRpcRequest r) -> asio::awaitable<JsonRpcResponse> {
    const auto endpoint = co_await stream_endpoint(s);
    const std::string url = endpoint.value_or(s->base_url + "/message");
    std::optional<runtime::OneshotReceiver<Answer>> streamed;
    if (endpoint) {
      auto [sender, receiver] = runtime::oneshot<Answer>();
      std::lock_guard lock(s->mutex);
      s->waiting.insert_or_assign(r.id, std::move(sender));
      streamed.emplace(std::move(receiver));
    }
    const uint64_t id = r.id;
    struct Forget {
      std::shared_ptr<SseState> state;
      uint64_t id;
      ~Forget() {
        std::lock_guard lock(state->mutex);
        state->waiting.erase(id);
      }
    } forget{s, id};
    HttpReply reply;
    try {
      auto sending = s->client.send(post(url, to_text(r)));
      reply = co_await std::move(sending);
    } catch (const std::exception& e) {
      throw Error::from(e).context(fmt::format("HTTP request to {} failed", mask_url(url)));
    }
    if (!is_success(reply.status))
      throw Error(fmt::format("MCP server returned HTTP {}: {}", status_text(reply.status), reply.body));
    if (streamed && reply.status == 202) {
      auto answer = co_await streamed->recv();
      if (!answer) throw Error("MCP SSE stream ended before the response arrived");
      if (auto* why = std::get_if<std::string>(&*answer)) throw Error(*why);
      co_return std::get<JsonRpcResponse>(std::move(*answer));
    }
    co_return parse_json_rpc_response(reply.body);
  };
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
      auto sending = s->client.send(post(url, to_text(n)));
      reply = co_await std::move(sending);
    } catch (const std::exception& e) {
      throw Error::from(e).context(fmt::format("HTTP notification to {} failed", mask_url(url)));
    }
    if (!is_success(reply.status)) log::warn("MCP notification returned non-success status: {}", reply.status);
    co_return JsonRpcResponse{};
  };
  co_await within_timeout(state->timeout_secs, exchange(state, std::move(notification)));
}

asio::awaitable<void> HttpSseTransport::close() {
  state_->shut();
  state_->fail_waiting("Transport not connected");
  co_return;
}

}  // namespace uruz
