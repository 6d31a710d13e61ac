/*
 * Exercises the HTTP transport end to end against a scripted server that records what it receives.
 * An answer is scripted for an event type before the call, and the event_type in the request's
 * params selects it. request_outcome turns a response or an EktError into one string, so a table
 * can hold successes and failures alike. Notifications give no response to compare, so their tests
 * look at exceptions and at the recorded messages.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ekt/protocol/ekt_error.hpp"
#include "ekt/transport/http/ekt_http_transport.hpp"
#include "runtime/runtime.hpp"
#include "support/ekt_server.hpp"

namespace uruz::ekt {
namespace {

using uruz::testing::EktServer;

Json event_params(const char* type) { return {{"event_type", type}, {"payload", Json::object()}}; }

// The error text a request ends with, or "ok: <response id>".
std::string request_outcome(EktHttpTransport& transport) {
  try {
    const EktResponse response =
        runtime::block_on(transport.send_request(EktRequest::make(kEventMethod, event_params("pre_action"))));
    // The text tells only whether a result is present, not which decision it holds: a null result
    // gives "ok: no result".
    return "ok: " + std::string(response.result ? "result" : "no result");
  } catch (const EktError& error) {
    return error.what();
  }
}

class EktHttpTransportTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so scripts and recorded messages do not leak
  // between tests, but within one test they add up.
  EktServer server;
};

TEST_F(EktHttpTransportTest, RequestOutcomes) {
  EktHttpTransport transport(server.endpoint(), std::nullopt);
  struct Case {
    Json answer;
    std::string expected;  // the whole text, or its start
  };
  // A 201 counts as success just as 200 does. Valid JSON without an id still fails as a parse
  // error, under the same prefix as plain junk.
  const std::vector<Case> cases = {
      {{{"status", 500}, {"body", "boom"}}, "Transport error: HTTP error: 500 Internal Server Error - boom"},
      {{{"status", 200}, {"body", "junk"}}, "Protocol error: Failed to parse response: "},
      {{{"status", 200}, {"body", R"({"jsonrpc":"2.0"})"}}, "Protocol error: Failed to parse response: "},
      {{{"status", 201}, {"result", nullptr}}, "ok: no result"},
      // The body answers the POST that carried the request, whatever id it names.
      {{{"id", "another"}, {"decision", {{"decision", "allow"}}}}, "ok: result"},
      {{{"decision", {{"decision", "allow"}}}}, "ok: result"},
  };
  for (const Case& c : cases) {
    server.script("pre_action", c.answer);
    const std::string got = request_outcome(transport);
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << to_text(c.answer) << " -> " << got;
  }
  const Json messages = server.messages();
  // One recorded message per case also shows that the 500 was not retried. It must be an ASSERT,
  // since messages[0] is read next.
  ASSERT_EQ(messages.size(), cases.size());
  const Json& first = messages[0];
  EXPECT_EQ(first["path"], "/ekt");
  EXPECT_EQ(EktServer::header(first, "Content-Type"), "application/json");
  EXPECT_EQ(first["message"]["method"], "ekt/event");
  EXPECT_EQ(first["message"]["jsonrpc"], "2.0");
  EXPECT_TRUE(first["message"].contains("id"));
}

TEST_F(EktHttpTransportTest, NotificationSucceedsWhateverTheStatus) {
  EktHttpTransport transport(server.endpoint(), std::nullopt);
  // The same kind of status would make a request throw; a notification ignores it once the POST
  // has been answered.
  server.script("post_action", {{"status", 404}, {"body", "no"}});
  EXPECT_NO_THROW(
      runtime::block_on(transport.send_notification(EktNotification::make(kEventMethod, event_params("post_action")))));
  const Json messages = server.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_FALSE(messages[0]["message"].contains("id"));
}

TEST_F(EktHttpTransportTest, UnreachableServerIsATransportError) {
  // The test needs loopback port 1 to be closed, so that connecting fails without leaving the
  // machine.
  EktHttpTransport transport("http://127.0.0.1:1/ekt", std::nullopt);
  const std::string got = request_outcome(transport);
  EXPECT_EQ(got.rfind("Transport error: HTTP request failed: ", 0), 0u) << got;
  try {
    runtime::block_on(transport.send_notification(EktNotification::make(kEventMethod, Json())));
    // Without this line a send that did not throw would skip the catch block and pass unnoticed.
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
  // A line feed or 0x7f in a credential is refused, while a tab is accepted and reaches the server
  // unchanged.
  const std::vector<Case> cases = {
      {AuthConfig{{AuthMethod::BearerToken{"t\nx"}}}, "Authentication failed: Invalid bearer token", "", ""},
      {AuthConfig{{AuthMethod::ApiKey{"k\x7f"}}}, "Authentication failed: Invalid API key", "", ""},
      {AuthConfig{{AuthMethod::BearerToken{"t\tx"}}}, "", "", "Bearer t\tx"},
      {AuthConfig{{AuthMethod::ApiKey{"key-1"}}}, "", "key-1", ""},
      {std::nullopt, "", "", ""},
  };
  for (const Case& c : cases) {
    // Clears the messages of earlier cases; otherwise the count of one below would fail from the
    // second sending case on.
    server.reset();
    try {
      EktHttpTransport transport(server.endpoint(), c.auth);
      // Reached only when the constructor did not throw, so a bad credential has to be refused at
      // construction, before anything is sent.
      EXPECT_TRUE(c.failure.empty()) << "built despite " << c.failure;
      runtime::block_on(transport.send_notification(EktNotification::make(kEventMethod, event_params("post_action"))));
      const Json messages = server.messages();
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(EktServer::header(messages[0], "X-API-Key"), c.api_key);
      EXPECT_EQ(EktServer::header(messages[0], "Authorization"), c.authorization);
    } catch (const EktError& error) {
      // For a case meant to succeed, failure is empty, so an unexpected EktError fails here too.
      EXPECT_EQ(std::string(error.what()), c.failure);
    }
  }
}

TEST_F(EktHttpTransportTest, ARefusalQuotingTheCredentialHasItMasked) {
  struct Case {
    AuthConfig auth;
    std::string body, expected;
  };
  // Only the credential itself becomes ***: the word Bearer and the JSON quotes around it stay.
  // The last body holds just the beginning of the key, which is not masked.
  const std::vector<Case> cases = {
      {AuthConfig{{AuthMethod::BearerToken{"ekt-token-5f2a9c"}}}, "who is Bearer ekt-token-5f2a9c?",
       "Transport error: HTTP error: 401 Unauthorized - who is Bearer ***?"},
      {AuthConfig{{AuthMethod::ApiKey{"ekt-key-0b7e41d3"}}}, R"({"refused": "ekt-key-0b7e41d3"})",
       R"(Transport error: HTTP error: 401 Unauthorized - {"refused": "***"})"},
      // A refusal naming no held credential reads as the server wrote it.
      {AuthConfig{{AuthMethod::ApiKey{"ekt-key-0b7e41d3"}}}, "no such client: ekt-key",
       "Transport error: HTTP error: 401 Unauthorized - no such client: ekt-key"},
  };
  for (const Case& c : cases) {
    EktHttpTransport transport(server.endpoint(), c.auth);
    server.script("pre_action", {{"status", 401}, {"body", c.body}});
    EXPECT_EQ(request_outcome(transport), c.expected) << c.body;
  }
}

}  // namespace
}  // namespace uruz::ekt
