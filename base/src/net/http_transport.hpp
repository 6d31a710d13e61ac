// The platform HTTP client under every model client and MCP transport: libcurl's
// multi interface driven by one I/O thread ("rir-uruz-http") per transport, with
// its own connection pool. Requests are awaitables; cancelling one (a time-out, a
// lost race) removes its transfer from the multi handle. A streamed body arrives
// as chunks on a bounded channel: when the reader falls behind, the transfer is
// paused until there is room again; when the reader drops the stream, the
// transfer stops and its connection is released.
//
// Settings: no proxy (the *_proxy variables are ignored), gzip/deflate/brotli
// decoding (net/content_decoding.hpp: a body cut inside its coded stream fails
// like a lost connection), HTTP/1.1 and HTTP/2, the system's root certificates, an optional
// connection time limit and no overall time limit. By default redirects are
// followed only to the same origin (scheme, host and port), so credentials never
// reach another host; a redirect elsewhere is handed back as the 3xx answer. A
// transport that sends no credentials may follow redirects to any http or https
// URL instead (`RedirectPolicy::AnyHttpUrl`). Either way at most 10 are followed.
// An answer's head is acknowledged as soon as it is in, so a server that holds
// the body for that acknowledgement does not wait for the kernel's delayed one.
//
// Copies of an HttpTransport share one I/O thread and pool; any thread may use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "net/request_body.hpp"
#include "runtime/channel.hpp"

namespace uruz {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (ASCII case-insensitive), or nullopt.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  HeaderList headers;
  // Shared, not copied: the transfer reads it in place until it ends. None: no body.
  BodyText body;
  // False: `send_streaming` completes at the head of an answer outside 200..299
  // and never reads its body (`error_body` stays empty).
  bool read_error_body = true;
  // The bound on a body read whole: past it `send` fails with HttpBodyTooLarge and
  // an `error_body` is cut there; the transfer stops either way. A streamed body's
  // reader bounds what it keeps itself.
  std::optional<size_t> max_body;
  // The bound on the body of an answer outside 200..299: past it the body is cut
  // there and the rest is never read; the answer is given all the same.
  std::optional<size_t> max_error_body;
};

struct HttpReply {
  uint16_t status = 0;
  HeaderList headers;     // of the final answer, in arrival order
  std::string body;       // decoded
  bool body_cut = false;  // a failing answer's body, cut at the request's max_error_body
};

// One item of a streamed body: the next bytes, or the error that ended the transfer.
using StreamItem = std::variant<std::string, Error>;

namespace detail {
// What a stream tells its transfer: the reader made room, or went away.
class StreamControl {
 public:
  virtual ~StreamControl() = default;
  virtual void made_room() = 0;
  virtual void stop() = 0;
};
}  // namespace detail

// A body as it arrives. Owned by one reader at a time (movable); dropping it stops
// the transfer.
class ByteStream {
 public:
  ByteStream() = default;
  // `ends_at_close`: the body has neither a length nor chunked framing, so its end
  // is the connection closing, and a connection lost on the way ends it the same way.
  ByteStream(runtime::Receiver<StreamItem> items, std::shared_ptr<detail::StreamControl> control,
             bool ends_at_close = false);
  ByteStream(ByteStream&&) noexcept = default;
  ByteStream& operator=(ByteStream&& other) noexcept;
  ~ByteStream();

  // The next item; nullopt once the body has ended (also for an empty stream).
  boost::asio::awaitable<std::optional<StreamItem>> next();

  // Whether a clean end of this body cannot be told from a cut: the reader must
  // judge from the content whether the answer is whole.
  bool ends_at_close() const { return ends_at_close_; }

 private:
  runtime::Receiver<StreamItem> items_;
  std::shared_ptr<detail::StreamControl> control_;
  bool ends_at_close_ = false;
};

struct HttpStreamReply {
  uint16_t status = 0;
  HeaderList headers;
  // For a status outside 200..299: the whole body (empty when it could not be read).
  std::string error_body;
  bool error_body_cut = false;  // cut at the request's max_error_body or max_body
  // For a success: the body as it arrives; otherwise a stream that ends at once.
  ByteStream body;
};

// Failed before any answer arrived (name resolution, connecting, TLS, limits).
class HttpSendError : public Error {
 public:
  using Error::Error;
};

// The answer's body passed the request's `max_body`; nothing of it is kept.
class HttpBodyTooLarge : public Error {
 public:
  using Error::Error;
};

enum class RedirectPolicy {
  // Followed within the origin; one elsewhere is the answer.
  SameOrigin,
  // Followed to any http or https URL; one to another scheme, or an eleventh,
  // fails the request with HttpSendError.
  AnyHttpUrl,
};

class HttpTransport {
 public:
  struct Settings {
    std::optional<std::chrono::milliseconds> connect_timeout;
    HeaderList default_headers;
    RedirectPolicy redirects = RedirectPolicy::SameOrigin;
  };

  // Throws Error when libcurl cannot be set up.
  explicit HttpTransport(Settings settings);

  // The whole answer, whatever its status. Throws HttpSendError when sending
  // fails, Error when the body cannot be read.
  boost::asio::awaitable<HttpReply> send(HttpRequest request) const;

  // Completes once the answer's head is in (a failing answer: once its body is).
  // Throws HttpSendError when sending fails.
  boost::asio::awaitable<HttpStreamReply> send_streaming(HttpRequest request) const;

  struct Engine;

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace uruz
