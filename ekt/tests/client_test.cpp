/*
 * Checks the hook client from outside: which transports it refuses, and what a handshake or an
 * event comes to for each scripted server answer. A test scripts the answer, runs the client's
 * coroutine to its end with block_on, and compares the decision or the error text with the
 * expected one. Afterwards it reads back the messages the server recorded, to check what the
 * client really sent. Scripting therefore comes before the call, and the recorded order matches
 * the order of the cases.
 */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ekt/client/ekt_client.hpp"
#include "ekt/protocol/ekt_error.hpp"
#include "runtime/runtime.hpp"
#include "support/ekt_server.hpp"

namespace uruz::ekt {
namespace {

using uruz::testing::EktServer;

class EktClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<EktClient> client() {
    return runtime::block_on(EktClient::connect(Transport{Transport::Http{server.endpoint(), std::nullopt}}));
  }
  // GoogleTest builds a new fixture for each test, so scripts and recorded messages never carry
  // over; the tests index the recorded messages from 0 because of this.
  EktServer server;
};

TEST_F(EktClientTest, UnsupportedConfigurations) {
  const std::vector<std::pair<Transport, std::string>> cases = {
      {Transport{Transport::Grpc{"http://127.0.0.1:1", std::nullopt}},
       "Capability not supported: gRPC transport not yet implemented"},
      {Transport{Transport::UnixSocket{"/tmp/x.sock"}},
       "Capability not supported: Unix socket transport not yet implemented"},
  };
  for (const auto& [config, text] : cases) {
    try {
      runtime::block_on(EktClient::connect(config));
      // Reached only when connect returns a client. The failure is not fatal, so the remaining
      // configurations are still tried.
      ADD_FAILURE() << "built " << text;
    } catch (const EktError& error) {
      EXPECT_EQ(std::string(error.what()), text);
    }
  }
}

// Folds success and failure into one string so a table can hold both. Only EktError is turned into
// text; another exception leaves the helper and fails the test.
std::string outcome(const std::function<void()>& run) {
  try {
    run();
    return "ok";
  } catch (const EktError& error) {
    return error.what();
  }
}

TEST_F(EktClientTest, HandshakeOutcomes) {
  const Json info = {{"name", "h"}, {"version", "1"}, {"capabilities", Json::array()}};
  struct Case {
    Json answer;
    std::string expected;  // whole, or its start
  };
  // The message "{}" must come back unchanged, which shows that the server's text is not itself
  // taken as a format string.
  const std::vector<Case> cases = {
      {{{"error", {{"code", 1}, {"message", "{}"}}}}, "Protocol error: Handshake failed: {}"},
      {{{"error", {{"message", "no code"}}}}, "Protocol error: Failed to parse response: "},
      {{{"result", nullptr}}, "Protocol error: Missing result"},
      {{{"result", {{"protocol_version", "2.0"}}}}, "Serialization error: missing field `harness_info`"},
      {{{"result", {{"protocol_version", "2.0"}, {"harness_info", info}}}}, "ok"},
      {{{"result", {{"protocol_version", "2.0"}, {"harness_info", info}, {"config", {{"timeout_ms", 5}}}}}}, "ok"},
  };
  const auto ekt = client();
  for (const Case& c : cases) {
    server.script("handshake", c.answer);
    const std::string got = outcome([&] { runtime::block_on(ekt->handshake()); });
    // Compares only as many characters as expected has, so a case may end at "Failed to parse
    // response: " and leave the parser's own wording open. A shorter result still fails.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << to_text(c.answer) << " -> " << got;
  }
  // The first case's handshake: it was answered with an error, but its request is recorded all the
  // same.
  const Json sent = server.messages()[0]["message"];
  EXPECT_EQ(sent["method"], "ekt/handshake");
  EXPECT_EQ(sent["params"]["session_id"], ekt->session_id());
  EXPECT_EQ(sent["params"]["agent_id"], ekt->agent_id());
  EXPECT_NE(ekt->session_id(), ekt->agent_id());
}

TEST_F(EktClientTest, EventOutcomes) {
  struct Case {
    EventType type;
    Json answer;
    std::string expected;
  };
  // Used twice: as the decision a blocking event must return, and in the body answering
  // PostAction, where it must be ignored.
  const Json block = {{"decision", "block"}, {"reason", "no"}};
  const std::vector<Case> cases = {
      // The error object is looked at before the result.
      {EventType::PreAction,
       {{"decision", {{"decision", "allow"}}}, {"error", {{"code", 2}, {"message", "{}"}}}},
       "Protocol error: Event failed: {}"},
      {EventType::PreAction, {{"decision", {{"decision", "block"}}}}, "Serialization error: missing field `reason`"},
      {EventType::PrePrompt, {{"result", nullptr}}, "Protocol error: Missing result"},
      {EventType::PreAction, {{"decision", block}}, R"(ok: Block { reason: "no", metadata: None })"},
      // A notification allows once sent, whatever the server answers.
      {EventType::PostAction,
       {{"status", 200}, {"body", to_text(Json{{"jsonrpc", "2.0"}, {"id", "x"}, {"result", block}})}},
       "ok: Allow { modified_payload: None, metadata: None }"},
      {EventType::SessionEnd,
       {{"status", 500}, {"body", "down"}},
       "ok: Allow { modified_payload: None, metadata: None }"},
  };
  const auto ekt = client();
  for (const Case& c : cases) {
    server.script(std::string(event_type_word(c.type)), c.answer);
    std::string got;
    try {
      got = "ok: " + runtime::block_on(ekt->send_event(c.type, Json{{"tool", "bash"}})).debug_text();
    } catch (const EktError& error) {
      got = error.what();
    }
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << event_type_word(c.type) << " -> " << got;
  }
  const Json events = server.events();
  // Fatal, because the loop below uses one index for events, messages and cases. No handshake is
  // sent in this test, so message i belongs to event i.
  ASSERT_EQ(events.size(), cases.size());
  const Json messages = server.messages();
  std::set<std::string> stamps;
  for (size_t i = 0; i < events.size(); ++i) {
    // In JSON-RPC a message without an id is a notification, so only blocking events may carry
    // one.
    EXPECT_EQ(messages[i]["message"].contains("id"), is_blocking(cases[i].type)) << i;
    EXPECT_EQ(events[i]["session_id"], ekt->session_id());
    EXPECT_EQ(events[i]["agent_id"], ekt->agent_id());
    EXPECT_EQ(events[i]["depth"], 0);
    EXPECT_EQ(events[i]["event_type"], event_type_word(cases[i].type));
    EXPECT_EQ(events[i]["payload"], (Json{{"tool", "bash"}}));
    EXPECT_FALSE(events[i].contains("metadata"));
    stamps.insert(events[i]["timestamp"].get<std::string>());
  }
  // Equal stamps merge in the set, so events built within one clock tick are tolerated; the check
  // fails only if all six share a single stamp.
  EXPECT_GT(stamps.size(), 1u) << "every event is stamped when it is built";
  const auto other = client();
  EXPECT_NE(other->session_id(), ekt->session_id());
  EXPECT_NE(other->agent_id(), ekt->agent_id());
}

}  // namespace
}  // namespace uruz::ekt
