/*
 * Sends each message as a JSON POST and turns every failure other than a cancellation into an
 * EktError. The constructor checks the credential and puts it into the client's default headers,
 * so the single requests never mention it. Both kinds of message then go through one exchange,
 * which sets the time and size limits; only a request looks at the reply's status and body.
 */
#include "ekt/transport/http/ekt_http_transport.hpp"

#include <chrono>
#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "ekt/protocol/ekt_error.hpp"
#include "jsonrpc/message_limit.hpp"
#include "net/http_status.hpp"
#include "net/http_transport.hpp"
#include "net/url_mask.hpp"
#include "runtime/time.hpp"
#include "utf8_text.hpp"

namespace uruz::ekt {

namespace {

constexpr std::chrono::seconds kExchangeLimit{30};

// A control character other than the tab cannot stand in a header value.
bool valid_header_value(const std::string& value) {
  // The bytes are taken as unsigned: as signed char, those from 0x80 up would be negative and fail
  // the first test, refusing non-ASCII text.
  for (const unsigned char c : value) {
    if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return false;
  }
  return true;
}

HttpRequest post_of(const std::string& url, const std::string& text) {
  HttpRequest post;
  post.url = url;
  post.headers = {{"Content-Type", "application/json"}};
  post.body = std::make_shared<const BodyString>(text.begin(), text.end());
  return post;
}

// The whole exchange within the limit; throws `what` with the client's error. The
// answer is read to the message bound at most.
boost::asio::awaitable<HttpReply> exchange(const HttpTransport& http, HttpRequest request, const char* what) {
  std::optional<HttpReply> reply;
  // Copied now because the request is moved into the client, and the size error still has to name
  // the URL.
  const std::string url = request.url;
  request.max_body = jsonrpc::kDefaultMaxMessageBytes;
  try {
    reply = co_await runtime::timeout(kExchangeLimit, http.send(std::move(request)));
  } catch (const HttpBodyTooLarge&) {
    throw EktError::protocol(jsonrpc::message_too_large("EKT", mask_url(url), jsonrpc::kDefaultMaxMessageBytes));
  } catch (const boost::system::system_error& error) {
    // The caller's own cancellation is no failure of the exchange.
    if (error.code() == boost::asio::error::operation_aborted) throw;
    throw EktError::transport(std::string(what) + error.what());
  } catch (const std::exception& error) {
    throw EktError::transport(std::string(what) + error.what());
  }
  // An empty reply means that the limit ran out first; runtime::timeout reports this by its result
  // and not by throwing.
  if (!reply) throw EktError::transport(std::string(what) + "operation timed out");
  co_return std::move(*reply);
}

}  // namespace

EktHttpTransport::EktHttpTransport(std::string url, const std::optional<AuthConfig>& auth) : url_(std::move(url)) {
  HttpTransport::Settings settings;
  if (auth) {
    if (const auto* key = std::get_if<AuthMethod::ApiKey>(&auth->method.value)) {
      if (!valid_header_value(key->key)) throw EktError::authentication("Invalid API key");
      settings.default_headers.emplace_back("X-API-Key", key->key);
      credential_.add(key->key);
    } else {
      // Whatever is not an API key is taken as a bearer token; std::get would throw
      // std::bad_variant_access for a further alternative.
      const auto& bearer = std::get<AuthMethod::BearerToken>(auth->method.value);
      std::string value = "Bearer " + bearer.token;
      if (!valid_header_value(value)) throw EktError::authentication("Invalid bearer token");
      settings.default_headers.emplace_back("Authorization", std::move(value));
      // The token is held without its "Bearer " prefix, so that it is also masked where a server
      // repeats the token alone.
      credential_.add(bearer.token);
    }
  }
  try {
    http_ = std::make_shared<HttpTransport>(std::move(settings));
  } catch (const std::exception& error) {
    throw EktError::transport(std::string("Failed to create HTTP client: ") + error.what());
  }
}

EktHttpTransport::~EktHttpTransport() = default;

boost::asio::awaitable<EktResponse> EktHttpTransport::send_request(EktRequest request) {
  HttpRequest post = post_of(url_, request.to_text());
  const HttpReply reply = co_await exchange(*http_, std::move(post), "HTTP request failed: ");
  if (reply.status < 200 || reply.status > 299) {
    // The body is the server's own text: it may repeat the credential and need not be UTF-8, so it
    // is made valid and masked before it enters the error.
    throw EktError::transport(
        mask_held_secrets("HTTP error: " + status_text(reply.status) + " - " + utf8::to_lossy(reply.body)));
  }
  try {
    co_return EktResponse::read_text(reply.body);
  } catch (const JsonReadError& error) {
    throw EktError::protocol(std::string("Failed to parse response: ") + error.what());
  }
}

// The reply is dropped whatever its status, so a 500 raises nothing here; only an exchange that
// fails throws.
boost::asio::awaitable<void> EktHttpTransport::send_notification(EktNotification notification) {
  HttpRequest post = post_of(url_, notification.to_text());
  co_await exchange(*http_, std::move(post), "HTTP notification failed: ");
}

boost::asio::awaitable<void> EktHttpTransport::close() { co_return; }

}  // namespace uruz::ekt
