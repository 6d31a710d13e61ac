// The WebSocket transport against the scripted hook server's WebSocket endpoint
// on 127.0.0.1, over TLS against the same server with a certificate no one
// trusts, and against listeners on 127.0.0.1 that never answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ekt/client/ekt_client.hpp"
#include "ekt/protocol/ekt_error.hpp"
#include "ekt/transport/websocket/ekt_websocket_transport.hpp"
#include "runtime/runtime.hpp"
#include "support/ekt_server.hpp"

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

// The TCP_NODELAY setting of every socket of this process connected to `port`.
std::vector<int> no_delay_of_sockets_to(uint16_t port) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat info {};
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode) ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port)
      continue;
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0) out.push_back(value);
  }
  return out;
}

// A notification and the request right after it go out at once, not held back
// until the server acknowledges the first.
TEST_F(EktWebSocketTransportTest, MessagesAreSentWithoutDelay) {
  auto transport = connect(server.ws_endpoint());
  EXPECT_EQ(no_delay_of_sockets_to(server.port()), std::vector<int>{1});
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

// A listener on 127.0.0.1 that never reads or writes: the kernel completes the
// TCP handshakes it has room for. A full one has its one place in the backlog
// taken, so a connection to it is never completed.
class SilentListener {
 public:
  enum class Backlog { Room, Full };
  explicit SilentListener(Backlog backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd_, backlog == Backlog::Full ? 0 : 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("no listener");
    port_ = ntohs(address.sin_port);
    if (backlog == Backlog::Full) {
      filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&address), size) != 0)
        throw std::runtime_error("backlog not filled");
    }
  }
  ~SilentListener() {
    if (filler_ >= 0) ::close(filler_);
    ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
};

// Each case waits out the 30 s limit on opening a connection; they run side by side.
TEST(EktWebSocketConnect, APeerThatNeverAnswersIsGivenUpOn) {
  SilentListener quiet(SilentListener::Backlog::Room);
  SilentListener full(SilentListener::Backlog::Full);
  const std::vector<std::string> urls = {
      "ws://127.0.0.1:" + full.port() + "/ws",    // the TCP connection is never completed
      "wss://127.0.0.1:" + quiet.port() + "/ws",  // no answer to the TLS handshake
      "ws://127.0.0.1:" + quiet.port() + "/ws",   // no answer to the WebSocket handshake
  };
  std::vector<std::future<std::string>> outcomes;
  for (const std::string& url : urls) {
    outcomes.push_back(std::async(std::launch::async, [url] {
      try {
        connect(url);
        return std::string("connected");
      } catch (const EktError& error) {
        return std::string(error.what());
      }
    }));
  }
  for (size_t i = 0; i < urls.size(); ++i)
    EXPECT_EQ(outcomes[i].get(), "Transport error: WebSocket connection failed: The socket was closed due to a timeout")
        << urls[i];
}

}  // namespace
}  // namespace uruz::ekt
