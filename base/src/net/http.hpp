// The transport of the model clients: `HttpClient` sends one JSON body (its compact
// text, shared between the attempts of a call) by POST and hands back the status and the body, whole (`post`) or as it
// arrives
// (`post_streaming`). It treats no status as an error; the clients classify them.
// One client serves any number of tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/json.hpp"
#include "net/http_transport.hpp"
#include "net/request_body.hpp"

namespace uruz {

// The most of an error body a model client reads: its start says what went wrong,
// and the rest stays unread.
inline constexpr size_t kMaxErrorBody = size_t{64} * 1024;

struct HttpResponse {
  uint16_t status = 0;
  // The whole body; for a status outside 200..299 at most kMaxErrorBody bytes of
  // it, cut on a character boundary and followed by "…" when there was more (a
  // cut body has its held secrets masked, one the cut splits too).
  std::string body;
};

struct StreamingHttpResponse {
  uint16_t status = 0;
  // The "retry-after" header, when present and made only of visible ASCII, blanks
  // and tabs.
  std::optional<std::string> retry_after;
  // For a status outside 200..299: the body (empty when unreadable), cut as
  // HttpResponse's is.
  std::string error_body;
  // For a success: the body as it arrives; an error of the transport becomes the
  // item "Stream error: ...". Otherwise a stream that ends at once.
  ByteStream stream;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Fails with "Failed to send request to {url}" over the transport's error when
  // sending fails; with the transport's error alone when the body cannot be read.
  virtual boost::asio::awaitable<HttpResponse> post(std::string url, HeaderList headers, BodyText body) = 0;
  // Fails with "Failed to send streaming request to {url}" when sending fails.
  virtual boost::asio::awaitable<StreamingHttpResponse> post_streaming(std::string url, HeaderList headers,
                                                                       BodyText body) = 0;
};

class StandardHttpClient final : public HttpClient {
 public:
  explicit StandardHttpClient(HttpTransport transport) : transport_(std::move(transport)) {}

  boost::asio::awaitable<HttpResponse> post(std::string url, HeaderList headers, BodyText body) override;
  boost::asio::awaitable<StreamingHttpResponse> post_streaming(std::string url, HeaderList headers,
                                                               BodyText body) override;

 private:
  HttpTransport transport_;
};

// Drops trailing slashes, then every trailing "/v1", then trailing slashes again.
std::string normalize_base_url(std::string url);

// The platform client: no proxy, the given connection time limit (none: no limit)
// and headers sent with every request. Throws Error when it cannot be built.
HttpTransport build_http_client(std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                std::optional<HeaderList> default_headers = std::nullopt);

// A new StandardHttpClient over a fresh platform client (its own pool). Throws
// CodeError "failed to build default HTTP client: ..." when that fails.
std::shared_ptr<HttpClient> default_http_client();

}  // namespace uruz
