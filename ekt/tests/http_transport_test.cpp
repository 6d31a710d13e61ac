#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/ekt_error.hpp"
#include "runtime/runtime.hpp"
#include "support/scripted_provider.hpp"
#include "transport/http/ekt_http_transport.hpp"

namespace uruz::ekt {
namespace {

using uruz::testing::ScriptedProvider;

// The error text a request ends with, or "ok: <response id>".
std::string request_outcome(EktHttpTransport& transport) {
  try {
    const EktResponse response = runtime::block_on(transport.send_request(EktRequest::make(kEventMethod, Json())));
    return "ok: " + response.id;
  } catch (const EktError& error) {
    return error.what();
  }
}

class EktHttpTransportTest : public ::testing::Test {
 protected:
  ScriptedProvider server;
};

TEST_F(EktHttpTransportTest, RequestOutcomes) {
  EktHttpTransport transport(server.url("/ekt"), std::nullopt);
  struct Case {
    Json reply;
    std::string expected;  // the whole text, or its start
  };
  const std::vector<Case> cases = {
      {{{"status", 500}, {"body", "boom"}}, "Transport error: HTTP error: 500 Internal Server Error - boom"},
      {{{"status", 200}, {"body", "junk"}}, "Protocol error: Failed to parse response: "},
      {{{"status", 200}, {"json", {{"jsonrpc", "2.0"}, {"id", "other"}, {"result", nullptr}}}}, "ok: other"},
  };
  for (const Case& c : cases) {
    server.script(c.reply);
    const std::string got = request_outcome(transport);
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << to_text(c.reply) << " -> " << got;
  }
  const Json requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const Json& first = requests[0];
  EXPECT_EQ(first["method"], "POST");
  EXPECT_EQ(first["path"], "/ekt");
  EXPECT_EQ(ScriptedProvider::header(first, "Content-Type"), "application/json");
  const Json body = Json::parse(first["body"].get<std::string>());
  EXPECT_EQ(body["method"], "ekt/event");
  EXPECT_EQ(body["jsonrpc"], "2.0");
  EXPECT_TRUE(body.contains("id"));
}

TEST_F(EktHttpTransportTest, NotificationSucceedsWhateverTheStatus) {
  EktHttpTransport transport(server.url("/ekt"), std::nullopt);
  server.script({{"status", 404}, {"body", "no"}});
  EXPECT_NO_THROW(runtime::block_on(transport.send_notification(EktNotification::make(kEventMethod, Json()))));
  const Json requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(Json::parse(requests[0]["body"].get<std::string>()).contains("id"));
}

TEST_F(EktHttpTransportTest, UnreachableServerIsATransportError) {
  EktHttpTransport transport("http://127.0.0.1:1/ekt", std::nullopt);
  const std::string got = request_outcome(transport);
  EXPECT_EQ(got.rfind("Transport error: HTTP request failed: ", 0), 0u) << got;
  try {
    runtime::block_on(transport.send_notification(EktNotification::make(kEventMethod, Json())));
    ADD_FAILURE() << "a notification to a closed port succeeded";
  } catch (const EktError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Transport error: HTTP notification failed: ", 0), 0u) << error.what();
  }
}

TEST_F(EktHttpTransportTest, Credentials) {
  struct Case {
    std::optional<AuthConfig> auth;
    std::string failure;  // empty: built and sent
    std::string api_key;
    std::string authorization;
  };
  const std::vector<Case> cases = {
      {AuthConfig{{AuthMethod::BearerToken{"t\nx"}}}, "Authentication failed: Invalid bearer token", "", ""},
      {AuthConfig{{AuthMethod::ApiKey{"k\x7f"}}}, "Authentication failed: Invalid API key", "", ""},
      {AuthConfig{{AuthMethod::BearerToken{"t\tx"}}}, "", "", "Bearer t\tx"},
      {AuthConfig{{AuthMethod::ApiKey{"key-1"}}}, "", "key-1", ""},
      {std::nullopt, "", "", ""},
  };
  for (const Case& c : cases) {
    server.reset();
    try {
      EktHttpTransport transport(server.url("/ekt"), c.auth);
      EXPECT_TRUE(c.failure.empty()) << "built despite " << c.failure;
      server.script({{"status", 200}, {"body", ""}});
      runtime::block_on(transport.send_notification(EktNotification::make(kEventMethod, Json())));
      const Json requests = server.requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(ScriptedProvider::header(requests[0], "X-API-Key"), c.api_key);
      EXPECT_EQ(ScriptedProvider::header(requests[0], "Authorization"), c.authorization);
    } catch (const EktError& error) {
      EXPECT_EQ(std::string(error.what()), c.failure);
    }
  }
}

}  // namespace
}  // namespace uruz::ekt
