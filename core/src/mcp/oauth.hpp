// The OAuth 2.0 client-credentials grant for MCP servers that want a bearer token:
// one form POST to the configured token endpoint, whose JSON answer gives the
// access token. Nothing is cached or refreshed; every call makes its own client
// and request. Nothing of the exchange is logged, and no error text holds the
// client secret or the token: an endpoint quoting the form back has the secret,
// however short, and every other held secret masked (held_secrets.hpp). Any task
// may call it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "jsonrpc/message_limit.hpp"
#include "mcp/server_config.hpp"

namespace uruz {

class JsonNode;

// The token endpoint's answer. Only `access_token` is used.
struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::optional<uint64_t> expires_in;
  std::optional<std::string> refresh_token;
};

// Requires a JSON object; throws JsonReadError.
TokenResponse token_response_from_json(const JsonNode& node);

// The request body: grant_type, client_id, client_secret (empty when none) and
// scope (the scopes joined by one blank), form-encoded in that order.
std::string client_credentials_form(const OAuthConfig& config);

// The access token from `config.token_url`. The request and its answer are bounded
// by `timeout_secs`. Fails "OAuth token request to {} failed" when no answer
// arrives, "OAuth token exchange failed at {} (HTTP {}): {}" on a status outside
// 200..299 and "Failed to parse OAuth token response" over an unreadable answer;
// the URL is shown masked. An answer past `max_body` bytes is not kept: "OAuth
// token response from '{}' exceeds {} bytes" (a failing one's text is cut there).
boost::asio::awaitable<std::string> exchange_client_credentials(OAuthConfig config, uint64_t timeout_secs,
                                                                size_t max_body = jsonrpc::kDefaultMaxMessageBytes);

}  // namespace uruz
