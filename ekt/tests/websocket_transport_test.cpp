// The WebSocket transport against the scripted hook server's WebSocket endpoint
// on 127.0.0.1, and over TLS against the same server with a certificate no one trusts.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/ekt_client.hpp"
#include "protocol/ekt_error.hpp"
#include "runtime/runtime.hpp"
#include "support/ekt_server.hpp"
#include "transport/websocket/ekt_websocket_transport.hpp"

namespace uruz::ekt {
namespace {

using uruz::testing::EktServer;

AuthConfig bearer(std::string token) { return AuthConfig{AuthMethod{AuthMethod::BearerToken{std::move(token)}}}; }
AuthConfig api_key(std::string key) { return AuthConfig{AuthMethod{AuthMethod::ApiKey{std::move(key)}}}; }

std::shared_ptr<EktWebSocketTransport> connect(const std::string& url, std::optional<AuthConfig> auth = {}) {
  return runtime::block_on(EktWebSocketTransport::connect(url, std::move(auth)));
}

// "reason: <the block's reason>", the decision, or the error's text.
std::string request_outcome(EktWebSocketTransport& transport) {
  try {
    const EktResponse response = runtime::block_on(transport.send_request(
        EktRequest::make(kEventMethod, {{"event_type", "pre_action"}, {"payload", Json::object()}})));
    if (!response.result) return "no result";
    const Json result = response.result->to_value();
    if (result.value("decision", "") == "block") return "reason: " + result.value("reason", "");
    return result.value("decision", "?");
  } catch (const EktError& error) {
    return error.what();
  }
}

// Sends notifications until one fails (the connection has ended); its text.
std::string first_failed_notification(EktWebSocketTransport& transport) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      runtime::block_on(transport.send_notification(EktNotification::make(kEventMethod, Json::object())));
    } catch (const EktError& error) {
      return error.what();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "every notification was sent";
}

TEST(WebSocketAddress, CarriesTheCredentialEncodedInTheQuery) {
  struct Case {
    std::string url;
    std::optional<AuthConfig> auth;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ws://h/ekt", std::nullopt, "ws://h/ekt"},
      {"ws://h/ekt", bearer("s3cret"), "ws://h/ekt?token=s3cret"},
      {"ws://h/ekt", api_key("k-1_2.3~"), "ws://h/ekt?api_key=k-1_2.3~"},
      {"ws://h/ekt?a=1", bearer("t"), "ws://h/ekt?a=1&token=t"},
      {"ws://h/ekt?", bearer("t"), "ws://h/ekt?token=t"},
      {"ws://h/ekt?a=1&", api_key("k"), "ws://h/ekt?a=1&api_key=k"},
      {"ws://h/ekt", bearer("a&b=c #d?e/+%"), "ws://h/ekt?token=a%26b%3Dc%20%23d%3Fe%2F%2B%25"},
      {"ws://h/ekt#top", bearer("t"), "ws://h/ekt?token=t#top"},
      {"ws://h/ekt", bearer("\xC3\xA9\n"), "ws://h/ekt?token=%C3%A9%0A"},
  };
  for (const Case& c : cases) EXPECT_EQ(websocket_address(c.url, c.auth), c.want) << c.url;
}

class EktWebSocketTransportTest : public ::testing::Test {
 protected:
  EktServer server;
};

TEST_F(EktWebSocketTransportTest, TheServerSeesTheCredentialInTheQuery) {
  struct Case {
    std::string tail;  // after the endpoint
    std::optional<AuthConfig> auth;
    std::string path;  // as the server saw it
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, "/ws"},
      {"", bearer("s3cret"), "/ws?token=s3cret"},
      {"", api_key("key"), "/ws?api_key=key"},
      {"?a=1", bearer("a&b #c"), "/ws?a=1&token=a%26b%20%23c"},
  };
  for (const Case& c : cases) {
    server.reset();
    auto client = std::make_shared<EktClient>(connect(server.ws_endpoint(c.tail), c.auth));
    runtime::block_on(client->handshake());
    const Json messages = server.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["path"], c.path);
    EXPECT_EQ(messages[0]["message"]["method"], "ekt/handshake");
  }
}

TEST_F(EktWebSocketTransportTest, OtherMessagesChangeNothing) {
  auto transport = connect(server.ws_endpoint());
  const std::string other_id = R"({"jsonrpc":"2.0","id":"nobody","result":{"decision":"block","reason":"x"}})";
  const std::vector<Json> answers = {
      {{"binary", true}},
      {{"ping", true}},
      {{"noise", Json::array({"not json", other_id, "{}"})}},
      {{"binary", true}, {"ping", true}, {"noise", Json::array({other_id})}},
  };
  for (Json answer : answers) {
    answer["decision"] = {{"decision", "block"}, {"reason", "real"}};
    server.script("pre_action", answer);
    EXPECT_EQ(request_outcome(*transport), "reason: real") << answer.dump();
  }
  EXPECT_EQ(transport->pending_count(), 0u);
}

TEST_F(EktWebSocketTransportTest, TheServersCloseEndsTheConnection) {
  auto transport = connect(server.ws_endpoint());
  server.script("pre_action", Json{{"close", true}, {"decision", {{"decision", "block"}, {"reason", "bye"}}}});
  EXPECT_EQ(request_outcome(*transport), "reason: bye");
  EXPECT_EQ(first_failed_notification(*transport).rfind("Transport error: Failed to send: ", 0), 0u);
  EXPECT_EQ(request_outcome(*transport).rfind("Transport error: Failed to send: ", 0), 0u);
  EXPECT_EQ(transport->pending_count(), 0u);
}

TEST_F(EktWebSocketTransportTest, CloseSendsOneCloseMessage) {
  auto transport = connect(server.ws_endpoint());
  EXPECT_EQ(request_outcome(*transport), "allow");
  runtime::block_on(transport->close());
  const Json closes = server.wait_until(
      [&] {
        Json out = Json::array();
        for (const Json& m : server.messages())
          if (m.contains("close")) out.push_back(m);
        return out;
      },
      [](const Json& out) { return !out.empty(); }, std::chrono::seconds(10));
  // Once the server's answering Close is in, nothing more goes out.
  EXPECT_EQ(first_failed_notification(*transport).rfind("Transport error: Failed to send: ", 0), 0u);
  ASSERT_EQ(closes.size(), 1u);
  // The server reads a Close whose payload is empty (no code, no reason) as code 0.
  EXPECT_EQ(closes[0]["close"], 0);
  size_t seen = 0;
  for (const Json& m : server.messages()) seen += m.contains("close") ? 1 : 0;
  EXPECT_EQ(seen, 1u);
}

TEST(EktWebSocketConnect, Failures) {
  EktServer tls(EktServer::Tls::SelfSigned);
  const std::string port = std::to_string(tls.port());
  struct Case {
    std::string url;
    std::string detail;  // the start of what follows "WebSocket connection failed: "
  };
  const std::vector<Case> cases = {
      {"wss://localhost:" + port + "/ws", "certificate verify failed"},
      {"wss://127.0.0.1:" + port + "/ws", "certificate verify failed"},
      {"ws://127.0.0.1:1/ws", "Connection refused"},
      {"http://127.0.0.1:" + port + "/ws", "URL scheme not supported"},
      {"not a url", ""},
  };
  for (const Case& c : cases) {
    try {
      connect(c.url);
      ADD_FAILURE() << "connected to " << c.url;
    } catch (const EktError& error) {
      const std::string want = "Transport error: WebSocket connection failed: " + c.detail;
      EXPECT_EQ(std::string(error.what()).rfind(want, 0), 0u) << c.url << ": " << error.what();
    }
  }
  // The server's name went out for the certificate choice; an address has none.
  std::vector<std::string> names;
  for (const Json& m : tls.messages())
    if (m["path"] == "tls") names.push_back(m["server_name"].is_null() ? "(none)" : m["server_name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"localhost", "(none)"}));
}

}  // namespace
}  // namespace uruz::ekt
