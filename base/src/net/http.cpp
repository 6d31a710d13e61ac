/*
 * Sends JSON text as one POST over HttpTransport and gives the reply back in the structs the model
 * clients read. Both send methods build the request with json_post, await the transport, name the
 * URL in a send failure and pass the error body through cut_error_body. The functions at the end
 * build the transport and tidy base URLs.
 */
#include "net/http.hpp"

#include "held_secrets.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"
#include "utf8_text.hpp"

namespace uruz {

namespace {

HttpRequest json_post(std::string url, HeaderList headers, BodyText body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  request.max_error_body = kMaxErrorBody;
  return request;
}

// An error body that passed the bound: its start, ending on a whole character.
// Masked here, where the cut is known: a held secret the cut splits shows none of
// its start (the callers mask the whole bodies).
std::string cut_error_body(std::string body, bool cut) {
  if (!cut) return body;
  // The bound counts bytes and may split a character: if the last byte kept is the first of a
  // two-byte é, it is dropped and 65535 of 65536 bytes stay.
  body.resize(utf8::complete_prefix(body));
  return mask_held_secrets(std::move(body), TextEnd::Cut) + "…";
}

// For the debug log: a missing body prints as null, and text that does not parse is shown as it is
// instead of failing the request.
std::string pretty_body(const BodyText& body) {
  if (!body) return "null";
  try {
    return to_pretty_text(Json::parse(body->begin(), body->end()));
  } catch (const Json::exception&) {
    return std::string(body->data(), body->size());
  }
}

bool printable_header_value(const std::string& value) {
  // As unsigned char, bytes from 0x80 up lie above 126, so UTF-8 text fails the test; an empty
  // value passes.
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 32 && c < 127))) return false;
  return true;
}

}  // namespace

asio::awaitable<HttpResponse> StandardHttpClient::post(std::string url, HeaderList headers, BodyText body) {
  if (log::enabled(log::Level::Debug)) log::debug("HTTP POST to {}: {}", url, pretty_body(body));
  HttpRequest request = json_post(url, std::move(headers), std::move(body));
  HttpReply reply;
  try {
    auto call = transport_.send(std::move(request));
    reply = co_await std::move(call);
  } catch (const HttpSendError& e) {
    throw Error::from(e).context(fmt::format("Failed to send request to {}", url));
  }
  co_return HttpResponse{reply.status, cut_error_body(std::move(reply.body), reply.body_cut)};
}

asio::awaitable<StreamingHttpResponse> StandardHttpClient::post_streaming(std::string url, HeaderList headers,
                                                                          BodyText body) {
  HttpRequest request = json_post(url, std::move(headers), std::move(body));
  HttpStreamReply reply;
  try {
    auto call = transport_.send_streaming(std::move(request));
    reply = co_await std::move(call);
  } catch (const HttpSendError& e) {
    // A 2xx reply resumes the coroutine at its head, so a later failure arrives in the stream, not
    // here.
    throw Error::from(e).context(fmt::format("Failed to send streaming request to {}", url));
  }
  StreamingHttpResponse out;
  out.status = reply.status;
  if (auto value = find_header(reply.headers, "retry-after"); value && printable_header_value(*value))
    out.retry_after = std::move(value);
  out.error_body = cut_error_body(std::move(reply.error_body), reply.error_body_cut);
  out.stream = std::move(reply.body);
  co_return out;
}

std::string normalize_base_url(std::string url) {
  auto strip_slashes = [&] {
    while (!url.empty() && url.back() == '/') url.pop_back();
  };
  strip_slashes();
  while (url.size() >= 3 && url.compare(url.size() - 3, 3, "/v1") == 0) url.resize(url.size() - 3);
  // For slashes that stood before the version: host/api//v1/ becomes host/api//v1, then
  // host/api//, and here host/api.
  strip_slashes();
  return url;
}

HttpTransport build_http_client(std::optional<std::chrono::milliseconds> timeout,
                                std::optional<HeaderList> default_headers) {
  HttpTransport::Settings settings;
  // Limits connecting only; a slow answer is not cut off by it.
  settings.connect_timeout = timeout;
  if (default_headers) settings.default_headers = std::move(*default_headers);
  try {
    return HttpTransport(std::move(settings));
  } catch (const std::exception& e) {
    throw Error::from(e).context("Failed to build HTTP client");
  }
}

// Each call starts another I/O thread with its transport, so keep the client and share it between
// requests.
std::shared_ptr<HttpClient> default_http_client() {
  try {
    return std::make_shared<StandardHttpClient>(build_http_client());
  } catch (const std::exception& e) {
    throw CodeError::internal(Error::from(e).context("failed to build default HTTP client"));
  }
}

}  // namespace uruz
