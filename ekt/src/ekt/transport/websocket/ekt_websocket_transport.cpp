#include "ekt/transport/websocket/ekt_websocket_transport.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>

#include "ekt/protocol/ekt_error.hpp"
#include "ekt/transport/response_wait.hpp"
#include "jsonrpc/dispatcher.hpp"
#include "jsonrpc/message_limit.hpp"
#include "log.hpp"
#include "net/url_mask.hpp"
#include "runtime/async_lock.hpp"
#include "runtime/runtime.hpp"
#include "url_encoding.hpp"

namespace uruz::ekt {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// One WebSocket connection. Beast's operations on it start on its strand only;
// one write (or close) at a time is ensured by `sending`, the reader task is the
// only reader.
class EktWebSocketTransport::Connection {
 public:
  explicit Connection(runtime::Executor strand) : strand_(std::move(strand)) {}
  virtual ~Connection() = default;

  const runtime::Executor& strand() const { return strand_; }
  runtime::AsyncMutex sending;

  // One data message as read: at most `max` bytes of it are kept, and one longer
  // is cut to its first `max` bytes, the rest read and dropped.
  struct Message {
    std::string text;
    bool too_long = false;
  };

  // On the strand; each throws boost::system::system_error.
  virtual asio::awaitable<void> write_text(std::string text) = 0;
  // The next data message, or nullopt for a binary message.
  virtual asio::awaitable<std::optional<Message>> read_message(size_t max) = 0;
  virtual asio::awaitable<void> send_close() = 0;
  // Drops the connection at once, ending any operation under way.
  virtual void drop() = 0;

 private:
  runtime::Executor strand_;
};

namespace {

// The client context: peers verified against the system's trusted roots.
ssl::context& client_tls() {
  static ssl::context* context = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return *context;
}

template <class Next>
class StreamConnection final : public EktWebSocketTransport::Connection {
 public:
  template <class... Args>
  explicit StreamConnection(runtime::Executor strand, Args&&... args)
      : Connection(strand), ws_(std::forward<Args>(args)...) {
    // The bound is the reader's own (read_message): a message past it is cut and
    // skipped, not a failure of the connection.
    ws_.read_message_max(0);
  }

  websocket::stream<Next>& ws() { return ws_; }

  asio::awaitable<void> write_text(std::string text) override {
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text), asio::use_awaitable);
  }

  asio::awaitable<std::optional<Message>> read_message(size_t max) override {
    Message message;
    do {
      const size_t n = co_await ws_.async_read_some(asio::buffer(chunk_), asio::use_awaitable);
      if (message.too_long) continue;
      const size_t room = max - message.text.size();
      message.too_long = n > room;
      message.text.append(chunk_.data(), std::min(n, room));
    } while (!ws_.is_message_done());
    if (!ws_.got_text()) co_return std::nullopt;
    co_return message;
  }

  asio::awaitable<void> send_close() override {
    const websocket::close_reason none;
    co_await ws_.async_close(none, asio::use_awaitable);
  }

  void drop() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  websocket::stream<Next> ws_;
  std::array<char, 65536> chunk_{};
};

// Over plain sockets: the one time limit, on opening, is open_stream's own timer.
// (Beast's timed stream would instantiate every operation again for its timer.)
using PlainConnection = StreamConnection<tcp::socket>;
using TlsConnection = StreamConnection<beast::ssl_stream<tcp::socket>>;

// As long as an HTTP exchange with a hook server may take.
constexpr std::chrono::seconds kOpenLimit{30};

EktError connection_failed(const std::string& why) {
  return EktError::transport("WebSocket connection failed: " + why);
}

struct Address {
  bool secure = false;
  std::string host;  // to resolve, and the name the certificate must carry
  std::string port;
  std::string host_header;  // host and port as the URL gives them
  std::string target;       // path and query
};

Address parse_address(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) throw connection_failed(parsed.error().message());
  Address a;
  const std::string scheme(parsed->scheme());
  if (scheme == "wss") a.secure = true;
  else if (scheme != "ws") throw connection_failed("URL scheme not supported");
  a.host = parsed->host_address();
  if (a.host.empty()) throw connection_failed("empty host");
  a.port = parsed->has_port() ? std::string(parsed->port()) : (a.secure ? "443" : "80");
  a.host_header = std::string(parsed->encoded_host_and_port());
  a.target = std::string(parsed->encoded_target());
  if (a.target.empty()) a.target = "/";
  return a;
}

// Connects, then runs the TLS handshake (over wss) and the WebSocket handshake,
// all within kOpenLimit: a peer that takes the connection and never answers is
// given up on, its connection dropped and the open failed with Beast's time-out.
// Every message goes out as it is written: coalescing small writes would hold a
// request sent right after a notification until the server's delayed
// acknowledgement of the notification came in.
template <class C>
asio::awaitable<void> open_stream(std::shared_ptr<C> c, tcp::resolver::results_type endpoints, Address address) {
  // The timer's handler and this coroutine both run on the connection's strand.
  struct Limit {
    bool expired = false;
    bool opened = false;
  };
  auto limit = std::make_shared<Limit>();
  asio::steady_timer timer(c->strand(), kOpenLimit);
  timer.async_wait([c, limit](const boost::system::error_code& error) {
    // A handler already queued when the open ended finds it opened.
    if (error || limit->opened) return;
    limit->expired = true;
    c->drop();
  });
  try {
    auto& socket = beast::get_lowest_layer(c->ws());
    co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    if constexpr (std::is_same_v<C, TlsConnection>)
      co_await c->ws().next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
    co_await c->ws().async_handshake(address.host_header, address.target, asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    if (limit->expired) throw boost::system::system_error(beast::error::timeout);
    throw;
  }
  limit->opened = true;
  timer.cancel();
}

asio::awaitable<std::shared_ptr<EktWebSocketTransport::Connection>> open_connection(Address address) {
  const runtime::Executor strand = co_await asio::this_coro::executor;
  tcp::resolver resolver(strand);
  const tcp::resolver::results_type endpoints =
      co_await resolver.async_resolve(address.host, address.port, asio::use_awaitable);
  if (!address.secure) {
    auto c = std::make_shared<PlainConnection>(strand, strand);
    co_await open_stream(c, endpoints, std::move(address));
    co_return c;
  }
  auto c = std::make_shared<TlsConnection>(strand, strand, client_tls());
  auto& tls = c->ws().next_layer();
  // The server's name for its certificate choice (SNI), and the name its
  // certificate must be for. An address is no name and goes without (RFC 6066).
  boost::system::error_code not_an_address;
  asio::ip::make_address(address.host, not_an_address);
  if (not_an_address && !SSL_set_tlsext_host_name(tls.native_handle(), address.host.c_str()))
    throw connection_failed("cannot set the server name");
  tls.set_verify_callback(ssl::host_name_verification(address.host));
  co_await open_stream(c, endpoints, std::move(address));
  co_return c;
}

// Hands every text response to its waiter until the connection ends (the
// server's Close, a receive error, the end of the stream). A message past the
// message bound fails the request it names and is never held whole.
asio::awaitable<void> read_responses(std::shared_ptr<EktWebSocketTransport::Connection> connection,
                                     std::shared_ptr<jsonrpc::PendingRequests> pending, std::string peer) {
  jsonrpc::Dispatcher dispatcher(std::move(pending), "EKT", peer, jsonrpc::kDefaultMaxMessageBytes);
  while (true) {
    std::optional<EktWebSocketTransport::Connection::Message> message;
    try {
      message = co_await connection->read_message(dispatcher.max_message());
    } catch (const boost::system::system_error&) {
      co_return;
    }
    if (!message) continue;
    if (message->too_long) {
      if (!dispatcher.too_large(message->text)) log::warn("{}", dispatcher.too_large_text());
      continue;
    }
    // A response reaches its waiter; anything else is not for us.
    dispatcher.take(message->text);
  }
}

template <class Message>
std::string text_of(const Message& message) {
  try {
    return message.to_text();
  } catch (const std::exception& error) {
    throw EktError::serialization(error.what());
  }
}

// Runs `op` of the connection on its strand, one sender at a time.
template <class Op>
asio::awaitable<void> on_connection(std::shared_ptr<EktWebSocketTransport::Connection> connection, Op op,
                                    const char* failed) {
  auto guard = co_await connection->sending.lock();
  boost::system::error_code failure;
  try {
    auto run = runtime::on_strand(connection->strand(), op(*connection));
    co_await std::move(run);
    co_return;
  } catch (const boost::system::system_error& error) {
    failure = error.code();
  }
  // Beast reports a stream that has ended as aborted too: only the caller's own
  // cancellation is no failure of the connection.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (failure == asio::error::operation_aborted && state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(failure);
  throw EktError::transport(failed + failure.message());
}

asio::awaitable<void> send_text(std::shared_ptr<EktWebSocketTransport::Connection> connection, std::string text) {
  auto op = [text = std::move(text)](EktWebSocketTransport::Connection& c) mutable {
    return c.write_text(std::move(text));
  };
  co_await on_connection(std::move(connection), std::move(op), "Failed to send: ");
}

}  // namespace

std::string websocket_address(const std::string& url, const std::optional<AuthConfig>& auth) {
  if (!auth) return url;
  std::string parameter;
  if (const auto* key = std::get_if<AuthMethod::ApiKey>(&auth->method.value)) {
    parameter = "api_key=" + percent_encoded(key->key);
  } else {
    parameter = "token=" + percent_encoded(std::get<AuthMethod::BearerToken>(auth->method.value).token);
  }
  // The query ends where a fragment begins.
  const size_t hash = url.find('#');
  std::string head = url.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  const size_t query = head.find('?');
  if (query == std::string::npos) head += '?';
  else if (query + 1 != head.size() && head.back() != '&') head += '&';
  return head + parameter + fragment;
}

asio::awaitable<std::shared_ptr<EktWebSocketTransport>> EktWebSocketTransport::connect(std::string url,
                                                                                       std::optional<AuthConfig> auth) {
  Address address = parse_address(websocket_address(url, auth));
  const runtime::Executor strand = runtime::Runtime::get().task_executor();
  std::shared_ptr<Connection> connection;
  try {
    auto open = runtime::on_strand(strand, open_connection(std::move(address)));
    connection = co_await std::move(open);
  } catch (const EktError&) {
    throw;
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted) throw;
    throw connection_failed(error.code().message());
  } catch (const std::exception& error) {
    throw connection_failed(error.what());
  }
  auto pending = std::make_shared<jsonrpc::PendingRequests>();
  runtime::spawn(strand, read_responses(connection, pending, mask_url(url)));
  co_return std::shared_ptr<EktWebSocketTransport>(
      new EktWebSocketTransport(std::move(connection), std::move(pending)));
}

EktWebSocketTransport::EktWebSocketTransport(std::shared_ptr<Connection> connection,
                                             std::shared_ptr<jsonrpc::PendingRequests> pending)
    : connection_(std::move(connection)), pending_(std::move(pending)) {}

EktWebSocketTransport::~EktWebSocketTransport() {
  // The reader holds the connection until it ends: dropping the connection ends it.
  try {
    asio::post(connection_->strand(), [connection = connection_] { connection->drop(); });
  } catch (const std::exception& error) {
    log::warn("EKT WebSocket connection not dropped: {}", error.what());
  }
}

asio::awaitable<EktResponse> EktWebSocketTransport::send_request(EktRequest request) {
  std::string text = text_of(request);
  jsonrpc::PendingRequests::Slot slot = wait_for(*pending_, request);
  co_await send_text(connection_, std::move(text));
  co_return co_await response_of(slot);
}

asio::awaitable<void> EktWebSocketTransport::send_notification(EktNotification notification) {
  std::string text = text_of(notification);
  co_await send_text(connection_, std::move(text));
}

asio::awaitable<void> EktWebSocketTransport::close() {
  auto op = [](Connection& c) { return c.send_close(); };
  co_await on_connection(connection_, std::move(op), "Failed to close: ");
}

size_t EktWebSocketTransport::pending_count() const { return pending_->size(); }

}  // namespace uruz::ekt
