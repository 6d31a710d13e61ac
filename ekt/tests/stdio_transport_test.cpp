// The stdio transport against the scripted hook server as its child: the relay
// (tests/support/ekt_server.py --stdio) hands each line it reads to the server,
// which records it and says what the child writes back.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "ekt/client/ekt_client.hpp"
#include "ekt/protocol/ekt_error.hpp"
#include "ekt/transport/stdio/ekt_stdio_transport.hpp"
#include "runtime/runtime.hpp"
#include "support/ekt_server.hpp"

namespace uruz::ekt {
namespace {

using uruz::testing::EktServer;

EktRequest pre_action(Json payload) {
  return EktRequest::make(kEventMethod, {{"event_type", "pre_action"}, {"payload", std::move(payload)}});
}

// "reason: <the block's reason>", "allow", or the error's text.
std::string outcome_of(const std::function<EktResponse()>& send) {
  try {
    const EktResponse response = send();
    if (!response.result) return "no result";
    const Json result = response.result->to_value();
    if (result.value("decision", "") == "block") return "reason: " + result.value("reason", "");
    return result.value("decision", "?");
  } catch (const EktError& error) {
    return error.what();
  }
}

std::string request_outcome(EktStdioTransport& transport, Json payload = Json::object()) {
  return outcome_of([&] { return runtime::block_on(transport.send_request(pre_action(std::move(payload)))); });
}

// The stdio lines the server received.
std::vector<Json> stdio_lines(EktServer& server) {
  std::vector<Json> out;
  for (const Json& m : server.messages())
    if (m["path"] == "stdio") out.push_back(m);
  return out;
}

// Waits until `done` holds, at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class EktStdioTransportTest : public ::testing::Test {
 protected:
  std::shared_ptr<EktStdioTransport> spawn() {
    return EktStdioTransport::spawn(server.stdio_program(), server.stdio_args());
  }
  EktServer server;
};

TEST_F(EktStdioTransportTest, ClientSpeaksOneCompactLinePerMessage) {
  auto client =
      runtime::block_on(EktClient::connect(Transport{Transport::Stdio{server.stdio_program(), server.stdio_args()}}));
  runtime::block_on(client->handshake());
  server.script("pre_action", Json{{"decision", {{"decision", "block"}, {"reason", "not here"}}}});
  const Decision decision = runtime::block_on(client->send_event(EventType::PreAction, {{"tool", "bash"}}));
  EXPECT_EQ(decision.debug_text(), R"(Block { reason: "not here", metadata: None })");
  runtime::block_on(client->send_event(EventType::PostAction, {{"tool", "bash"}}));

  const std::vector<Json> lines = server.wait_until(
      [&] {
        Json all = Json::array();
        for (const Json& line : stdio_lines(server)) all.push_back(line);
        return all;
      },
      [](const Json& all) { return all.size() >= 3; }, std::chrono::seconds(30));
  ASSERT_EQ(lines.size(), 3u);
  const std::vector<std::string> methods = {"ekt/handshake", "ekt/event", "ekt/event"};
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string body = lines[i]["body"];
    const Json& message = lines[i]["message"];
    ASSERT_TRUE(message.is_object()) << body;
    EXPECT_EQ(message["method"], methods[i]);
    // Compact, and one line feed at its end only.
    EXPECT_EQ(body.find('\n'), body.size() - 1) << body;
    EXPECT_EQ(body.find(": "), std::string::npos) << body;
    EXPECT_EQ(body.find(", "), std::string::npos) << body;
  }
  EXPECT_FALSE(lines[2]["message"].contains("id"));
}

TEST_F(EktStdioTransportTest, OutputThatIsNoAnswerIsSkipped) {
  auto transport = spawn();
  const std::string other_id = R"({"jsonrpc":"2.0","id":"not-waited-for","result":{"decision":"block","reason":"x"}})";
  const std::vector<Json> noises = {
      Json::array({"a log line"}),
      Json::array({""}),
      Json::array({other_id}),
      Json::array({"   ", R"({"jsonrpc":"2.0","method":"ekt/event","params":{}})", other_id, "[1,2]"}),
  };
  for (const Json& noise : noises) {
    server.script("pre_action", Json{{"noise", noise}, {"decision", {{"decision", "block"}, {"reason", "real"}}}});
    EXPECT_EQ(request_outcome(*transport), "reason: real") << noise.dump();
  }
  EXPECT_EQ(transport->pending_count(), 0u);
}

TEST_F(EktStdioTransportTest, AnswersInReverseOrderReachTheirOwnRequests) {
  auto transport = spawn();
  server.script(
      "pre_action",
      Json::array({
          {{"match", {{"n", 1}}}, {"delay_ms", 400}, {"decision", {{"decision", "block"}, {"reason", "one"}}}},
          {{"match", {{"n", 2}}}, {"decision", {{"decision", "block"}, {"reason", "two"}}}},
      }));
  auto send = [&](int n) {
    return std::async(std::launch::async, [&, n] { return request_outcome(*transport, {{"n", n}}); });
  };
  auto first = send(1);
  ASSERT_TRUE(eventually([&] { return stdio_lines(server).size() == 1; }));
  auto second = send(2);
  EXPECT_EQ(second.get(), "reason: two");
  EXPECT_EQ(first.get(), "reason: one");
  // The later request was answered first.
  const std::vector<Json> lines = stdio_lines(server);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["message"]["params"]["payload"]["n"], 1);
}

// Every case waits out the 10 s limit; they run side by side, each over a child of its own.
TEST_F(EktStdioTransportTest, RequestsWithoutAnAnswerTimeOut) {
  struct Case {
    const char* name;
    Json answers;  // to the requests, in order
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"silent", Json::array({{{"silent", true}}}), 1},
      // A line that is not UTF-8 ends the reading: the answer behind it and every
      // later one are lost (the later one is answered well after the bad line).
      {"not utf-8", Json::array({{{"bad_utf8", true}}, {{"delay_ms", 300}}}), 2},
      // The wait of an answered request is over: the one after it still times out.
      {"answered first", Json::array({Json::object(), {{"silent", true}}}), 2},
  };
  std::vector<std::shared_ptr<EktStdioTransport>> transports;
  std::vector<std::future<std::string>> outcomes;
  for (const Case& c : cases) {
    Json answers = c.answers;
    for (Json& a : answers) a["match"] = {{"case", c.name}};
    server.script("pre_action", answers);
    auto transport = spawn();
    transports.push_back(transport);
    for (size_t i = 0; i < c.requests; ++i) {
      outcomes.push_back(std::async(std::launch::async, [transport, name = std::string(c.name)] {
        return name + ": " + request_outcome(*transport, {{"case", name}});
      }));
      // The first request's answer goes out before the next is sent.
      ASSERT_TRUE(eventually([&] { return stdio_lines(server).size() >= outcomes.size(); }));
    }
  }
  std::vector<std::string> got;
  for (auto& o : outcomes) got.push_back(o.get());
  EXPECT_EQ(got, (std::vector<std::string>{"silent: Timeout after 10000ms", "not utf-8: Timeout after 10000ms",
                                           "not utf-8: Timeout after 10000ms", "answered first: allow",
                                           "answered first: Timeout after 10000ms"}));
  // A request that gave up leaves nothing behind.
  for (const auto& transport : transports) EXPECT_EQ(transport->pending_count(), 0u);
}

// A child that exits ends its output: what it wrote last is its last message when
// it is a whole one, line feed or not; a request still waiting then fails at once.
TEST_F(EktStdioTransportTest, TheEndOfTheOutputEndsTheWaitAtOnce) {
  struct Case {
    const char* name;
    Json answer;
    std::string want;
  };
  const Json block{{"decision", "block"}, {"reason", "last"}};
  const std::vector<Case> cases = {
      {"whole, without a line feed", {{"cut", 0}, {"decision", block}}, "reason: last"},
      {"the start of an answer", {{"cut", 4}, {"decision", block}}, "Connection closed"},
      {"no answer", {{"silent", true}}, "Connection closed"},
  };
  for (const Case& c : cases) {
    Json answer = c.answer;
    answer["exit"] = true;
    server.script("pre_action", answer);
    auto transport = spawn();
    // Not "Timeout after 10000ms": the wait ended with the output.
    EXPECT_EQ(request_outcome(*transport), c.want) << c.name;
    EXPECT_EQ(transport->pending_count(), 0u) << c.name;
  }
}

TEST_F(EktStdioTransportTest, AChildThatExitedFailsWritesWithoutEndingTheHost) {
  auto transport = spawn();
  server.script("pre_action", Json{{"exit", true}, {"decision", {{"decision", "block"}, {"reason", "last"}}}});
  EXPECT_EQ(request_outcome(*transport), "reason: last");
  // Once the child is gone a write fails with an I/O error (before that, a line
  // may still go into the pipe and its request time out).
  std::string failure;
  ASSERT_TRUE(eventually([&] {
    try {
      runtime::block_on(transport->send_notification(EktNotification::make(kEventMethod, Json::object())));
      return false;
    } catch (const EktError& error) {
      failure = error.what();
      return true;
    }
  }));
  EXPECT_EQ(failure, "IO error: Broken pipe");
  EXPECT_EQ(request_outcome(*transport), "IO error: Broken pipe");
  EXPECT_EQ(transport->pending_count(), 0u);
}

TEST_F(EktStdioTransportTest, SpawnFailures) {
  try {
    EktStdioTransport::spawn("/no/such/ekt-server", {});
    ADD_FAILURE() << "spawned";
  } catch (const EktError& error) {
    EXPECT_EQ(error.kind(), EktError::Kind::Transport);
    EXPECT_EQ(std::string(error.what()), "Transport error: Failed to spawn process: No such file or directory");
  }
}

TEST_F(EktStdioTransportTest, TheChildsStandardErrorIsTheHosts) {
  ::testing::internal::CaptureStderr();
  auto transport = spawn();
  server.script("pre_action", Json{{"stderr", "a diagnostic of the hook server"}});
  const std::string got = request_outcome(*transport);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, "allow");
  EXPECT_NE(err.find("a diagnostic of the hook server\n"), std::string::npos) << err;
}

TEST_F(EktStdioTransportTest, ReleasingTheTransportEndsAndReapsTheChild) {
  auto transport = spawn();
  // Closing changes nothing: the child keeps answering.
  runtime::block_on(transport->close());
  EXPECT_EQ(request_outcome(*transport), "allow");
  const pid_t pid = std::stoi(EktServer::header(stdio_lines(server).at(0), "X-Pid"));
  ASSERT_EQ(::kill(pid, 0), 0);
  transport.reset();
  // A zombie still takes signals: only a reaped child is gone.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; })) << "child " << pid << " not reaped";
}

}  // namespace
}  // namespace uruz::ekt
