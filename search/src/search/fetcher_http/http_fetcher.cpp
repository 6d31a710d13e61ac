/*
 * Checks an address, sends one GET and turns each failure it catches into a SearchError with a
 * readable reason. http_get does this for any client handed to it; the fetcher adds a client with
 * browser headers and decodes the body to text.
 */
#include "search/fetcher_http/http_fetcher.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "net/http_status.hpp"
#include "search/search_error.hpp"
#include "text/charset.hpp"

namespace uruz::search {

const char* const kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";

namespace {

HttpTransport build_client() {
  HttpTransport::Settings settings;
  settings.default_headers = {{"User-Agent", kBrowserUserAgent}};
  settings.redirects = RedirectPolicy::AnyHttpUrl;
  try {
    return HttpTransport(std::move(settings));
  } catch (const Error& e) {
    throw e.context("Failed to create HTTP client");
  }
}

// Why `url` cannot be fetched, or nothing when it can. Only http and https are
// fetched: the client would read other schemes' addresses too (file:, ftp:, ...).
std::optional<std::string> unusable(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return fmt::format("invalid URL '{}': {}", url, parsed.error().message());
  if (parsed->scheme_id() != boost::urls::scheme::http && parsed->scheme_id() != boost::urls::scheme::https)
    return fmt::format("URL scheme is not http or https: {}", url);
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return fmt::format("URL has no host: {}", url);
  return std::nullopt;
}

}  // namespace

// Client and address are taken by value, so they live in the coroutine across its waits whatever
// the caller does with its own.
boost::asio::awaitable<HttpReply> http_get(HttpTransport client, std::string url) {
  if (auto reason = unusable(url)) throw SearchError::http(std::move(*reason));
  HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.max_body = kMaxPageBytes;
  // A failing answer's page says nothing the status does not.
  request.max_error_body = 0;
  HttpReply reply;
  try {
    reply = co_await client.send(std::move(request));
  } catch (const HttpBodyTooLarge&) {
    throw SearchError::http(fmt::format("Response too large (max: {} bytes)", kMaxPageBytes));
  } catch (const Error& e) {
    throw SearchError::http(e.message());
  }
  if (reply.status < 200 || reply.status > 299) throw SearchError::http("HTTP " + status_text(reply.status));
  co_return reply;
}

HttpFetcher::HttpFetcher() : client_(build_client()) {}

boost::asio::awaitable<std::string> HttpFetcher::fetch(std::string url) const {
  HttpReply reply = co_await http_get(client_, std::move(url));
  // An answer without the header is decoded as if its value were empty.
  co_return text::decode_fetched_body(reply.body, find_header(reply.headers, "content-type").value_or(""));
}

}  // namespace uruz::search
