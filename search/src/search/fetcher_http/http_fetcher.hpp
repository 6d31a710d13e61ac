// The page fetcher over the platform HTTP client: one client per fetcher, built
// with a browser's user agent, following redirects to any http or https address
// (it sends no credentials), without a time limit of its own: the search bounds
// each fetch and cancels it when the time is up, which closes its connection.
// Copies share the client; any number of fetches may run at once.
#pragma once

#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/http_transport.hpp"
#include "search/fetcher_http/page_fetcher.hpp"

namespace uruz::search {

// The user agent every fetcher's client sends (117 characters).
extern const char* const kBrowserUserAgent;

// The most of an answer's body that is read, decoded (5 MiB, as web_fetch reads).
inline constexpr size_t kMaxPageBytes = size_t{5} << 20;

// One GET of `url` with `client`: the answer, with a status in 200..299 and a
// body of at most kMaxPageBytes. An address that is not an absolute http or https
// URL, a failed request or body, a body past the bound ("Response too large (max:
// 5242880 bytes)", read no further) and any other status ("HTTP 429 Too Many
// Requests", its body not read) fail with SearchError `Http` carrying the reason.
boost::asio::awaitable<HttpReply> http_get(HttpTransport client, std::string url);

class HttpFetcher final : public PageFetcher {
 public:
  // Throws Error "Failed to create HTTP client" when the client cannot be built.
  HttpFetcher();

  // The body decoded by the charset its answer declares (text/charset.hpp),
  // UTF-8 when it names none; bytes that do not decode become U+FFFD. Fails as
  // http_get does.
  boost::asio::awaitable<std::string> fetch(std::string url) const override;

  const HttpTransport& client() const { return client_; }

 private:
  HttpTransport client_;
};

}  // namespace uruz::search
