/*
 * Trades a server's client credentials for an access token. exchange_client_credentials keeps the
 * secret held and masks whatever error leaves it; inside, exchange builds the HTTP client and the
 * form, and runs fetch_token under the time bound. A failing status comes back from fetch_token as
 * a value, while a failure to send or read is thrown. Errors gain context on their way out and are
 * masked last, so text added at an inner step is covered too.
 */
#include "mcp/oauth.hpp"

#include <memory>

#include <fmt/format.h>

#include "error.hpp"
#include "held_secrets.hpp"
#include "json/json_node.hpp"
#include "json/json_read.hpp"
#include "mcp/transport/http_common.hpp"
#include "net/http.hpp"
#include "net/http_status.hpp"
#include "net/http_transport.hpp"
#include "net/url_mask.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "url_encoding.hpp"

namespace uruz {

namespace {

// The '&' goes in front of a field unless `out` is still empty, so fields can be appended in a row
// without a trailing separator. Name and value are both encoded, so a client id of "a&b" becomes
// "client_id=a%26b" and cannot start a field of its own.
void append_field(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out += '&';
  out += form_encoded(name);
  out += '=';
  out += form_encoded(value);
}

// Carries a failing status back as data, so that `exchange` can word the error and mask the body
// knowing whether it was cut. A success body is never cut: read_whole throws past the limit
// instead.
struct TokenAnswer {
  uint16_t status = 0;
  std::string body;  // of a failing status: empty when it could not be read
  bool cut = false;  // a failing status's body, cut at the bound
};

// The token request and its whole answer.
asio::awaitable<TokenAnswer> fetch_token(HttpTransport client, HttpRequest request, std::string shown_url) {
  // Read before the request is moved into the send. The optional is dereferenced unchecked, so a
  // caller must set max_body, as `exchange` does.
  const size_t limit = *request.max_body;
  HttpStreamReply reply;
  try {
    auto sending = client.send_streaming(std::move(request));
    reply = co_await std::move(sending);
  } catch (const std::exception& e) {
    throw Error::from(e).context(fmt::format("OAuth token request to {} failed", shown_url));
  }
  // The reply of a failing status already holds its body text, so the stream is not read here.
  if (!is_success(reply.status)) co_return TokenAnswer{reply.status, std::move(reply.error_body), reply.error_body_cut};
  TokenAnswer out{reply.status, {}, false};
  try {
    out.body = co_await read_whole(reply.body, limit,
                                   fmt::format("OAuth token response from '{}' exceeds {} bytes", shown_url, limit));
  } catch (const std::exception& e) {
    throw Error::from(e).context("Failed to parse OAuth token response");
  }
  co_return out;
}

asio::awaitable<std::string> exchange(OAuthConfig config, uint64_t timeout_secs, size_t max_body);

}  // namespace

TokenResponse token_response_from_json(const JsonNode& node) {
  // Allocated once and never freed, so no destructor runs at program exit. The position of a field
  // in this list is the index the switch below receives; reordering one means reordering the
  // other.
  static const json::RecordShape& shape = *new json::RecordShape{"struct TokenResponse",
                                                                 {{"access_token"},
                                                                  {"token_type"},
                                                                  {"expires_in", json::Presence::Optional},
                                                                  {"refresh_token", json::Presence::Optional}}};
  // read_record also takes an array of the members in order; this check limits the answer to an
  // object.
  if (!node.is_object()) json::invalid_type(node, shape.expecting);
  TokenResponse out;
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.access_token = json::read_string(v); break;
      case 1: out.token_type = json::read_string(v); break;
      case 2: out.expires_in = json::read_optional<uint64_t>(&v, json::read_u64); break;
      case 3: out.refresh_token = json::read_optional<std::string>(&v, json::read_string); break;
    }
  });
  return out;
}

std::string client_credentials_form(const OAuthConfig& config) {
  std::string scope;
  for (const auto& item : config.scopes) {
    // Scopes "read" and "write" become "read write", encoded afterwards as one value. Without
    // scopes the field is still sent, with an empty value.
    if (!scope.empty()) scope += ' ';
    scope += item;
  }
  std::string out;
  append_field(out, "grant_type", "client_credentials");
  append_field(out, "client_id", config.client_id);
  append_field(out, "client_secret", config.client_secret.value_or(""));
  append_field(out, "scope", scope);
  return out;
}

asio::awaitable<std::string> exchange_client_credentials(OAuthConfig config, uint64_t timeout_secs, size_t max_body) {
  // An endpoint's refusal may quote the form, the secret in it: held while the
  // exchange runs, and masked in its texts however short it is.
  const std::string secret = config.client_secret.value_or("");
  // The secret is copied above because `config` is moved away below. The hold lives in this
  // coroutine's frame, so it lasts until the exchange has returned or thrown.
  SecretHold hold;
  hold.add(secret);
  try {
    auto exchanging = exchange(std::move(config), timeout_secs, max_body);
    co_return co_await std::move(exchanging);
  } catch (const std::exception& e) {
    throw mask_secret(Error::from(e), secret);
  }
}

namespace {

asio::awaitable<std::string> exchange(OAuthConfig config, uint64_t timeout_secs, size_t max_body) {
  // An optional, so that the client can be built inside the try block, with its own error context,
  // and still be used after it.
  std::optional<HttpTransport> client;
  try {
    client.emplace(build_http_client());
  } catch (const std::exception& e) {
    throw Error::from(e).context("Failed to build HTTP client for OAuth token exchange");
  }
  const std::string shown_url = mask_url(config.token_url);
  const std::string form = client_credentials_form(config);
  HttpRequest request;
  request.method = "POST";
  request.url = config.token_url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = std::make_shared<const BodyString>(form.begin(), form.end());
  request.max_body = max_body;

  // The bound covers the answer's body too.
  auto fetching = fetch_token(std::move(*client), std::move(request), shown_url);
  std::optional<TokenAnswer> answer;
  // Without a bound the fetch is awaited directly and always fills `answer`. An empty `answer`
  // therefore means that the time ran out.
  if (const auto bound = request_bound(timeout_secs)) answer = co_await runtime::timeout(*bound, std::move(fetching));
  else answer = co_await std::move(fetching);
  if (!answer)
    throw Error(fmt::format("timed out after {}s", timeout_secs))
        .context(fmt::format("OAuth token request to {} failed", shown_url));
  if (!is_success(answer->status)) {
    // Masked here, where a cut inside the secret is known.
    const TextEnd end = answer->cut ? TextEnd::Cut : TextEnd::Whole;
    // With the secret "abcdef", a body cut after "abc" holds a part that a search for the whole
    // secret would miss; `end` tells the masking so. The masking in exchange_client_credentials
    // sees the finished message and no longer knows of the cut.
    throw Error(fmt::format("OAuth token exchange failed at {} (HTTP {}): {}", shown_url, status_text(answer->status),
                            mask_secret(std::move(answer->body), config.client_secret.value_or(""), end)));
  }
  try {
    co_return token_response_from_json(parse_json(answer->body)).access_token;
  } catch (const std::exception& e) {
    throw Error::from(e).context("Failed to parse OAuth token response");
  }
}

}  // namespace

}  // namespace uruz
