#include "mcp/client.hpp"

#include <deque>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "error.hpp"
#include "json/json_node.hpp"
#include "log.hpp"
#include "mcp/mcp_servers.hpp"
#include "runtime/runtime.hpp"

namespace uruz {
namespace {

using runtime::block_on;

using testing::error_of;

std::vector<std::string> names(const std::vector<McpTool>& tools) {
  std::vector<std::string> out;
  for (const auto& tool : tools) out.push_back(tool.name);
  return out;
}

TEST(McpClient, SpeaksTheHandshakeListingAndCallsOnTheWire) {
  auto transport = testing::start_fixture("echo");
  McpClientImpl client("fixture", transport);
  EXPECT_TRUE(block_on(client.get_cached_tools()).empty());
  block_on(client.initialize());
  EXPECT_TRUE(client.initialized());
  ASSERT_TRUE(client.capabilities().tools);
  EXPECT_TRUE(client.capabilities().tools->list_changed);
  EXPECT_EQ(names(block_on(client.list_tools())), (std::vector<std::string>{"echo", "received", "env", "pair"}));
  EXPECT_EQ(names(block_on(client.get_cached_tools())).size(), 4u);
  CallToolResult result = block_on(client.call_tool("received", Json{{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}}));
  Json lines = Json::parse(testing::first_text(result));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(
      lines[0],
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"rir-uruz","version":"1.5.8"},"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(
      lines[3],
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":{"a":{"b":null,"y":true},"z":1},"name":"received"}})");
  // Without arguments the call sends only the name.
  block_on(client.call_tool("echo", std::nullopt));
  Json again = Json::parse(testing::first_text(block_on(client.call_tool("received", std::nullopt))));
  EXPECT_EQ(again[4], R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo"}})");
  block_on(client.close());
  EXPECT_FALSE(client.is_connected());
}

TEST(McpClient, ConcurrentCallsCarryTheirOwnIdsAndGetTheirOwnAnswers) {
  auto transport = testing::start_fixture("echo");
  auto client = std::make_shared<McpClientImpl>("fixture", transport);
  block_on(client->initialize());
  std::vector<std::future<CallToolResult>> calls;
  for (int i = 0; i < 32; ++i)
    calls.push_back(asio::co_spawn(runtime::Runtime::get().task_executor(), client->call_tool("echo", Json{{"i", i}}),
                                   asio::use_future));
  for (int i = 0; i < 32; ++i) EXPECT_EQ(testing::first_text(calls[i].get()), "{\"i\":" + std::to_string(i) + "}");
  block_on(client->close());
}

TEST(McpClient, FollowsToolPagesUpToAHundred) {
  log::LogCapture capture;
  struct Case {
    int pages;
    size_t tools;
    std::string last;
  };
  for (const auto& c : std::vector<Case>{{3, 3, "tool3"}, {150, 100, "tool100"}}) {
    auto transport = testing::start_fixture("paged", 30, {std::to_string(c.pages)});
    McpClientImpl client("paged", transport);
    block_on(client.initialize());
    auto tools = block_on(client.list_tools());
    ASSERT_EQ(tools.size(), c.tools) << c.pages;
    EXPECT_EQ(tools.back().name, c.last);
    block_on(client.close());
  }
  EXPECT_TRUE(capture.contains(log::Level::Warn, "MCP server 'paged' lists its tools over more than 100 pages"));
}

// A transport that answers each request with the next scripted response.
class ScriptedTransport final : public McpTransport {
 public:
  explicit ScriptedTransport(std::vector<std::string> responses) {
    for (auto& r : responses) responses_.push_back(std::move(r));
  }
  asio::awaitable<JsonRpcResponse> request(JsonRpcRequest request) override {
    ids.push_back(request.id);
    if (responses_.empty()) throw Error("no more responses");
    std::string text = std::move(responses_.front());
    responses_.pop_front();
    co_return json_rpc_response_from_json(parse_json(text));
  }
  asio::awaitable<void> notify(JsonRpcNotification) override {
    if (fail_notify) throw Error("Failed to send notification");
    co_return;
  }
  runtime::Receiver<McpNotification> notifications() override { return {}; }
  asio::awaitable<void> close() override { co_return; }
  bool is_connected() const override { return true; }

  std::vector<uint64_t> ids;
  bool fail_notify = false;

 private:
  std::deque<std::string> responses_;
};

TEST(McpClient, JudgesEachResponseErrorFirstThenResult) {
  const std::string init_ok =
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"1999-01-01","capabilities":{"tools":{}},"serverInfo":{"name":"s","version":"1"}}})";
  struct Case {
    std::string response;
    std::string initialize, list, call;  // the error of each operation
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":-32000,"message":"busy"}})",
       "MCP initialize error: busy (-32000)", "MCP list_tools error: busy (-32000)",
       "MCP call_tool error: busy (-32000)"},
      {R"({"jsonrpc":"2.0","id":1})", "No result in response", "No result", "No result"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"x":1}})", "missing field `protocolVersion`", "missing field `tools`",
       "missing field `content`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] {
                McpClientImpl client("s", std::make_shared<ScriptedTransport>(std::vector<std::string>{c.response}));
                block_on(client.initialize());
              }),
              c.initialize);
    EXPECT_EQ(error_of([&] {
                McpClientImpl client("s", std::make_shared<ScriptedTransport>(std::vector<std::string>{c.response}));
                block_on(client.list_tools());
              }),
              c.list);
    EXPECT_EQ(error_of([&] {
                McpClientImpl client("s", std::make_shared<ScriptedTransport>(std::vector<std::string>{c.response}));
                block_on(client.call_tool("t", std::nullopt));
              }),
              c.call);
  }
  // Another protocol version is accepted; an isError result is a successful call.
  auto transport = std::make_shared<ScriptedTransport>(std::vector<std::string>{
      init_ok,
      R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"a","inputSchema":{}}]}})",
      R"({"jsonrpc":"2.0","id":3,"error":{"code":1,"message":"gone"}})",
      R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"bad"}],"isError":true}})",
  });
  McpClientImpl client("s", transport);
  block_on(client.initialize());
  EXPECT_EQ(names(block_on(client.list_tools())), std::vector<std::string>{"a"});
  EXPECT_EQ(error_of([&] { block_on(client.list_tools()); }), "MCP list_tools error: gone (1)");
  EXPECT_EQ(names(block_on(client.get_cached_tools())), std::vector<std::string>{"a"});
  CallToolResult flagged = block_on(client.call_tool("a", std::nullopt));
  EXPECT_TRUE(flagged.is_error);
  EXPECT_EQ(testing::first_text(flagged), "bad");
  EXPECT_EQ(transport->ids, (std::vector<uint64_t>{1, 2, 3, 4}));
}

TEST(McpClient, AHandshakeFailingAtTheNotificationKeepsTheCapabilitiesButIsNotInitialized) {
  auto transport = std::make_shared<ScriptedTransport>(std::vector<std::string>{
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"v","capabilities":{"prompts":{}},"serverInfo":{"name":"s","version":"1"}}})"});
  transport->fail_notify = true;
  McpClientImpl client("s", transport);
  EXPECT_EQ(error_of([&] { block_on(client.initialize()); }), "Failed to send notification");
  EXPECT_TRUE(client.capabilities().prompts);
  EXPECT_FALSE(client.initialized());
}

}  // namespace
}  // namespace uruz
