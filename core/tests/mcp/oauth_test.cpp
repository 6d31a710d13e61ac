// The client-credentials exchange against an aiohttp token endpoint on 127.0.0.1,
// and the manager sending the token it got (or the configured one) to SDK servers
// that check the bearer.
#include "mcp/oauth.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "error.hpp"
#include "json/json.hpp"
#include "mcp/mcp_manager.hpp"
#include "mcp/mcp_servers.hpp"
#include "runtime/runtime.hpp"

namespace uruz {
namespace {

using runtime::block_on;
using testing::requests_of;

// One recognisable value serves as the client secret and is also put into some URLs below, so a
// single search finds a leak from either place.
constexpr const char* kSecret = "sk-very-secret";

// No access token is set, which is what makes the manager ask the token endpoint. The
// authorization and redirect URLs are filled in but play no part in this exchange: the forms
// expected below carry neither.
OAuthConfig oauth(std::string token_url, std::optional<std::string> secret = kSecret,
                  std::vector<std::string> scopes = {}) {
  OAuthConfig out;
  out.auth_url = "http://127.0.0.1:9/authorize";
  out.token_url = std::move(token_url);
  out.client_id = "app";
  out.client_secret = std::move(secret);
  out.scopes = std::move(scopes);
  out.redirect_uri = "http://127.0.0.1:9/back";
  return out;
}

// The whole text of what `task` throws, causes included; fails the test when it succeeds.
template <class T>
std::string long_failure_of(asio::awaitable<T> task) {
  try {
    block_on(std::move(task));
  } catch (const std::exception& error) {
    return Error::from(error).long_text();
  }
  ADD_FAILURE() << "no failure";
  return "";
}

TEST(OAuthExchange, PostsTheFormFieldsInOrderAndReturnsTheAccessToken) {
  testing::HttpFixture endpoint("token");
  struct Case {
    std::string client_id;
    std::optional<std::string> secret;
    std::vector<std::string> scopes;
    std::string body;
  };
  // An absent secret and an empty scope list are still sent, as empty fields. Scopes are joined by
  // a space, which form encoding writes as "+", so "a" and "b" become "a+b". A real plus sign must
  // therefore turn into "%2B". Text outside ASCII is escaped byte by byte, as in "%C3%A9", while
  // "*", "_", "-" and "." stay as they are.
  const std::vector<Case> cases = {
      {"app", std::nullopt, {}, "grant_type=client_credentials&client_id=app&client_secret=&scope="},
      {"app", "s", {"a", "b"}, "grant_type=client_credentials&client_id=app&client_secret=s&scope=a+b"},
      {"a&b=c+d e",
       "p/\xC3\xA9%",
       {"read:x", "w*_-."},
       "grant_type=client_credentials&client_id=a%26b%3Dc%2Bd+e&client_secret=p%2F%C3%A9%25&scope=read%3Ax+w*_-."},
  };
  for (const auto& c : cases) {
    OAuthConfig config = oauth(endpoint.base() + "/token", c.secret, c.scopes);
    config.client_id = c.client_id;
    EXPECT_EQ(block_on(exchange_client_credentials(config, 30)), "tok-123") << c.body;
  }
  auto seen = requests_of(endpoint);
  // One request per exchange, with no retries. The exchanges ran one after the other, so the
  // indexes match, and a wrong count must stop the test before it indexes past the end.
  ASSERT_EQ(seen.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(seen[i]["method"], "POST");
    EXPECT_EQ(seen[i]["content_type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[i]["body"], cases[i].body);
  }
}

TEST(OAuthExchange, FailuresNameTheMaskedEndpointAndNeverTheSecret) {
  testing::HttpFixture endpoint("token");
  const std::string base = endpoint.base();
  struct Case {
    std::string url;
    std::string error;  // the whole chain
  };
  // The secret travels in the form of each request and in two cases in the URL as well. The last
  // case fails before there is any HTTP answer, and its message shows the address with the user
  // part and the query each reduced to "***".
  const std::vector<Case> cases = {
      {base + "/denied",
       "OAuth token exchange failed at " + base + "/denied (HTTP 401 Unauthorized): invalid_client: who are you"},
      {base + "/no-type?key=" + kSecret, "Failed to parse OAuth token response: missing field `token_type`"},
      {base + "/negative", "Failed to parse OAuth token response: invalid value: integer `-5`, expected u64"},
      {base + "/fraction", "Failed to parse OAuth token response: invalid type: floating point `1.5`, expected u64"},
      {base + "/not-json", "Failed to parse OAuth token response"},
      {"http://user:" + std::string(kSecret) + "@127.0.0.1:1/token?k=" + kSecret,
       "OAuth token request to http://***@127.0.0.1:1/token?*** failed"},
  };
  for (const auto& c : cases) {
    const std::string error = long_failure_of(exchange_client_credentials(oauth(c.url), 30));
    // Only the beginning is compared, since what follows can be wording from the JSON parser or
    // the system. The searches below still cover the whole text.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.url;
    EXPECT_EQ(error.find(kSecret), std::string::npos) << error;
    // The token must stay out as well: a parse error that quoted the response could give it away.
    EXPECT_EQ(error.find("tok-123"), std::string::npos) << error;
  }
}

TEST(OAuthExchange, ASilentEndpointFailsWithinTheBound) {
  testing::HttpFixture endpoint("token");
  const auto started = std::chrono::steady_clock::now();
  // The last argument is the bound in seconds, and the same number appears in the message.
  EXPECT_EQ(long_failure_of(exchange_client_credentials(oauth(endpoint.base() + "/silent"), 1)),
            "OAuth token request to " + endpoint.base() + "/silent failed: timed out after 1s");
  // Without the bound this would wait for ever; the slack is for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // The server logs a request when its handler runs, which on a loaded machine can
  // be after the client has given up on it: wait for the log before counting.
  const auto logged_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // This wait has an end too, so a request that never gets logged fails the count below instead of
  // hanging the test.
  while (requests_of(endpoint).empty() && std::chrono::steady_clock::now() < logged_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Exactly one request: a time-out does not make the client try again.
  EXPECT_EQ(requests_of(endpoint).size(), 1u);
}

// The fixed name "guarded" also shapes the tool names, as in "mcp__guarded__echo". `kind` is the
// word the HTTP fixture takes, so one string picks both the server and the matching transport.
McpServerConfig http_server(const std::string& kind, const std::string& url, OAuthConfig config,
                            std::map<std::string, std::string> headers = {}) {
  McpServerConfig out;
  out.name = "guarded";
  if (kind == "sse") out.transport.value = McpTransportConfig::Http{url, std::move(headers)};
  else out.transport.value = McpTransportConfig::StreamableHttp{url, std::move(headers)};
  out.oauth = std::move(config);
  out.tool_timeout_secs = 30;
  return out;
}

TEST(OAuthManager, SendsTheExchangedTokenAsTheBearerOverBothHttpKinds) {
  testing::HttpFixture endpoint("token");
  // The token endpoint is shared by both kinds while each kind gets a fresh server, so this count
  // runs on: 2 after the first kind and 4 after the second.
  size_t exchanges = 0;
  for (std::string kind : {"streamable-http", "sse"}) {
    SCOPED_TRACE(kind);
    testing::HttpFixture server(kind, {"--bearer", "tok-123"});
    // The two kinds listen on different paths.
    const std::string url = server.base() + (kind == "sse" ? "/sse" : "/mcp");
    auto manager = std::make_shared<McpManager>();
    // A configured authorization header of any spelling gives way to the token.
    block_on(manager->register_server(
        http_server(kind, url, oauth(endpoint.base() + "/token"), {{"authorization", "Bearer stale"}})));
    // The second round connects without a disconnect in between, so it replaces a live client and
    // shows that the new one does not reuse the earlier token.
    for (int round = 0; round < 2; ++round) {
      block_on(manager->connect("guarded"));
      EXPECT_EQ(block_on(manager->get_server_tools("guarded")).size(), 3u);
      EXPECT_EQ(testing::first_text(block_on(manager->call_tool("mcp__guarded__echo", Json{{"text", "in"}}))), "in");
    }
    block_on(manager->disconnect("guarded"));
    // Each connection asks for its own token.
    exchanges += 2;
    EXPECT_EQ(requests_of(endpoint).size(), exchanges);
    // This covers whatever the server recorded, from the handshake to the tool call, and so also
    // proves that the stale header was never sent.
    for (const auto& request : requests_of(server)) EXPECT_EQ(request["authorization"], "Bearer tok-123");
  }
}

TEST(OAuthManager, AConfiguredAccessTokenIsSentAndNothingIsAsked) {
  testing::HttpFixture endpoint("token");
  testing::HttpFixture server("streamable-http", {"--bearer", "given"});
  auto config = oauth(endpoint.base() + "/token");
  // The token URL, client id and secret stay set, so the presence of this token is what decides
  // against an exchange.
  config.access_token = "given";
  auto manager = std::make_shared<McpManager>();
  block_on(manager->register_server(http_server("streamable-http", server.base() + "/mcp", config)));
  block_on(manager->connect("guarded"));
  EXPECT_EQ(block_on(manager->get_server_tools("guarded")).size(), 3u);
  EXPECT_TRUE(requests_of(endpoint).empty());
  block_on(manager->disconnect("guarded"));
}

TEST(OAuthManager, AFailedExchangeFailsTheConnectionBeforeTheServerIsContacted) {
  testing::HttpFixture endpoint("token");
  // Started without a bearer to check, this server would accept the connection. An empty record
  // therefore means that it was never contacted, not that it turned the client away.
  testing::HttpFixture server("streamable-http");
  auto manager = std::make_shared<McpManager>();
  block_on(manager->register_server(
      http_server("streamable-http", server.base() + "/mcp", oauth(endpoint.base() + "/denied"))));
  const std::string expected = "OAuth token exchange failed at " + endpoint.base() +
                               "/denied (HTTP 401 Unauthorized): invalid_client: who are you";
  // The same text is expected from the exception with its causes and from the status, so the
  // failure has to arrive as one message with nothing under it.
  EXPECT_EQ(long_failure_of(manager->connect("guarded")), expected);
  auto status = block_on(manager->get_status());
  EXPECT_FALSE(status["guarded"].connected);
  EXPECT_EQ(status["guarded"].error, expected);
  EXPECT_TRUE(requests_of(server).empty());
}

}  // namespace
}  // namespace uruz
