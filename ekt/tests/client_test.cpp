#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/ekt_client.hpp"
#include "protocol/ekt_error.hpp"
#include "runtime/runtime.hpp"
#include "support/scripted_provider.hpp"

namespace uruz::ekt {
namespace {

using uruz::testing::ScriptedProvider;

Json reply_with(const Json& response) { return {{"status", 200}, {"json", response}}; }

Json body_of(const Json& recorded) { return Json::parse(recorded["body"].get<std::string>()); }

class EktClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<EktClient> client() {
    return runtime::block_on(EktClient::connect(Transport{Transport::Http{server.url("/ekt"), std::nullopt}}));
  }
  ScriptedProvider server;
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
      ADD_FAILURE() << "built " << text;
    } catch (const EktError& error) {
      EXPECT_EQ(std::string(error.what()), text);
    }
  }
}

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
    Json response;
    std::string expected;  // whole, or its start
  };
  const std::vector<Case> cases = {
      {{{"jsonrpc", "2.0"}, {"id", "x"}, {"error", {{"code", 1}, {"message", "{}"}}}},
       "Protocol error: Handshake failed: {}"},
      {{{"jsonrpc", "2.0"}, {"id", "x"}, {"result", nullptr}}, "Protocol error: Missing result"},
      {{{"jsonrpc", "2.0"}, {"id", "x"}, {"result", {{"protocol_version", "2.0"}}}},
       "Serialization error: missing field `harness_info`"},
      {{{"jsonrpc", "2.0"},
        {"id", "x"},
        {"result", {{"protocol_version", "2.0"}, {"harness_info", info}, {"config", {{"timeout_ms", 5}}}}}},
       "ok"},
  };
  const auto ekt = client();
  for (const Case& c : cases) {
    server.script(reply_with(c.response));
    const std::string got = outcome([&] { runtime::block_on(ekt->handshake()); });
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << to_text(c.response) << " -> " << got;
  }
  const Json sent = body_of(server.requests()[0]);
  EXPECT_EQ(sent["method"], "ekt/handshake");
  EXPECT_EQ(sent["params"]["session_id"], ekt->session_id());
  EXPECT_EQ(sent["params"]["agent_id"], ekt->agent_id());
  EXPECT_NE(ekt->session_id(), ekt->agent_id());
}

TEST_F(EktClientTest, EventOutcomes) {
  struct Case {
    EventType type;
    Json response;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {EventType::PreAction,
       {{"jsonrpc", "2.0"},
        {"id", "x"},
        {"result", {{"decision", "allow"}}},
        {"error", {{"code", 2}, {"message", "{}"}}}},
       "Protocol error: Event failed: {}"},
      {EventType::PreAction,
       {{"jsonrpc", "2.0"}, {"id", "x"}, {"result", {{"decision", "block"}}}},
       "Serialization error: missing field `reason`"},
      {EventType::PrePrompt, {{"jsonrpc", "2.0"}, {"id", "x"}}, "Protocol error: Missing result"},
      {EventType::PreAction,
       {{"jsonrpc", "2.0"}, {"id", "x"}, {"result", {{"decision", "block"}, {"reason", "no"}}}},
       R"(ok: Block { reason: "no", metadata: None })"},
      // A notification allows once sent, whatever the server answers.
      {EventType::PostAction,
       {{"jsonrpc", "2.0"}, {"id", "x"}, {"result", {{"decision", "block"}, {"reason", "no"}}}},
       "ok: Allow { modified_payload: None, metadata: None }"},
  };
  const auto ekt = client();
  for (const Case& c : cases) {
    server.script(reply_with(c.response));
    std::string got;
    try {
      got = "ok: " + runtime::block_on(ekt->send_event(c.type, Json{{"tool", "bash"}})).debug_text();
    } catch (const EktError& error) {
      got = error.what();
    }
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << event_type_word(c.type) << " -> " << got;
  }
  const Json requests = server.requests();
  ASSERT_EQ(requests.size(), cases.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    const Json sent = body_of(requests[i]);
    EXPECT_EQ(sent["method"], "ekt/event");
    EXPECT_EQ(sent.contains("id"), is_blocking(cases[i].type)) << i;
    EXPECT_EQ(sent["params"]["session_id"], ekt->session_id());
    EXPECT_EQ(sent["params"]["agent_id"], ekt->agent_id());
    EXPECT_EQ(sent["params"]["depth"], 0);
    EXPECT_EQ(sent["params"]["event_type"], event_type_word(cases[i].type));
    EXPECT_EQ(sent["params"]["payload"], (Json{{"tool", "bash"}}));
  }
  const auto other = client();
  EXPECT_NE(other->session_id(), ekt->session_id());
  EXPECT_NE(other->agent_id(), ekt->agent_id());
}

}  // namespace
}  // namespace uruz::ekt
