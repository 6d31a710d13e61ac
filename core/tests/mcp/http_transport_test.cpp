#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "json/json.hpp"
#include "mcp/client.hpp"
#include "mcp/mcp_servers.hpp"
#include "mcp/transport/http_sse.hpp"
#include "mcp/transport/streamable_http.hpp"
#include "runtime/runtime.hpp"
#include "tools/temp_dir.hpp"

namespace uruz {
namespace {

using runtime::block_on;
using testing::error_of;
using testing::requests_of;

// Starts a "slow" call of 30 s, kills the server once the tool runs and
// gives the text the call failed with.
std::string failure_when_killed_mid_call(testing::HttpFixture& server, McpClientImpl& client) {
  block_on(client.initialize());
  auto call = asio::co_spawn(runtime::Runtime::get().task_executor(), client.call_tool("slow", Json{{"seconds", 30}}),
                             asio::use_future);
  // Not as soon as the server has the request: killed before it answers that
  // request, the call fails on its own request and not on what it waits for.
  while (!server.slow_tool_started()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  server.kill();
  return error_of([&] { call.get(); });
}

std::shared_ptr<StreamableHttpTransport> streamable(const std::string& url,
                                                    std::map<std::string, std::string> headers = {},
                                                    uint64_t timeout_secs = 30) {
  return block_on(StreamableHttpTransport::connect_with_timeout(url, std::move(headers), timeout_secs));
}

TEST(StreamableHttpTransport, SpeaksToTheSdkServerWithBothAnswerKinds) {
  for (bool json_response : {false, true}) {
    SCOPED_TRACE(json_response ? "JSON answers" : "event-stream answers");
    testing::HttpFixture server(
        "streamable-http", json_response ? std::vector<std::string>{"--json-response"} : std::vector<std::string>{});
    auto transport = streamable(server.base() + "/mcp//");
    McpClientImpl client("sdk", transport);
    block_on(client.initialize());
    std::vector<std::string> names;
    for (const auto& tool : block_on(client.list_tools())) names.push_back(tool.name);
    EXPECT_EQ(names, (std::vector<std::string>{"echo", "chatty", "slow"}));
    EXPECT_EQ(testing::first_text(block_on(client.call_tool("echo", Json{{"text", "h\xC3\xA9llo"}}))), "h\xC3\xA9llo");
    // The server logs to the client on the call's own stream before it answers.
    EXPECT_EQ(testing::first_text(block_on(client.call_tool("chatty", Json{{"text", "x"}}))), "chatty: x");
    block_on(client.close());
    EXPECT_FALSE(transport->is_connected());
    EXPECT_EQ(error_of([&] { block_on(client.call_tool("echo", std::nullopt)); }), "Transport not connected");

    auto seen = requests_of(server);
    ASSERT_GE(seen.size(), 5u);
    std::string session;
    int gets = 0, deletes = 0, posts = 0;
    for (const auto& request : seen) {
      EXPECT_EQ(request["path"], "/mcp");
      const std::string method = request["method"];
      if (method == "GET") {
        ++gets;
        EXPECT_TRUE(request["session"].is_null());
      } else if (method == "POST" && posts++ == 0) {
        EXPECT_TRUE(request["session"].is_null());
      } else {
        ASSERT_TRUE(request["session"].is_string()) << request.dump();
        if (session.empty()) session = request["session"];
        EXPECT_EQ(request["session"], session) << method;
        if (method == "DELETE") ++deletes;
      }
    }
    // The listener's GET carries no session, so the SDK refuses it: it is not tried again.
    EXPECT_EQ(gets, 1);
    EXPECT_EQ(deletes, 1);
  }
}

TEST(StreamableHttpTransport, FailuresNameTheMaskedUrl) {
  struct Case {
    const char* name;
    std::string url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"unreachable", "http://user:secret@127.0.0.1:1/mcp?key=secret",
       "Streamable HTTP POST to http://***@127.0.0.1:1/mcp?*** failed"},
  };
  for (const auto& c : cases) {
    auto transport = streamable(c.url);
    EXPECT_TRUE(transport->is_connected()) << c.name;
    const std::string error = error_of([&] { block_on(transport->request(JsonRpcRequest(1, "ping"))); });
    EXPECT_EQ(error, c.expected) << c.name;
    EXPECT_EQ(error.find("secret"), std::string::npos);
    block_on(transport->close());
  }
}

TEST(StreamableHttpTransport, SendsConfiguredHeadersAndReportsARefusal) {
  testing::HttpFixture server("streamable-http", {"--bearer", "tok"});
  auto refused = streamable(server.base() + "/mcp");
  EXPECT_EQ(error_of([&] { block_on(refused->request(JsonRpcRequest(1, "ping"))); }),
            "MCP server returned HTTP 401 Unauthorized: unauthorized");
  block_on(refused->close());

  auto accepted = streamable(server.base() + "/mcp", {{"Authorization", "Bearer tok"}, {"X-Bad", "a\nb"}});
  McpClientImpl client("sdk", accepted);
  block_on(client.initialize());
  EXPECT_EQ(block_on(client.list_tools()).size(), 3u);
  block_on(client.close());
}

TEST(StreamableHttpTransport, BoundsEachRequestByTheToolTimeOut) {
  testing::HttpFixture server("streamable-http");
  auto transport = streamable(server.base() + "/mcp", {}, 1);
  McpClientImpl client("sdk", transport);
  block_on(client.initialize());
  EXPECT_EQ(error_of([&] {
              block_on(client.call_tool("slow", Json{{"seconds", 10}}));
            }),
            "MCP request timed out after 1s");
  block_on(client.close());
}

TEST(StreamableHttpTransport, ACallFailsWhenTheServerDiesUnderIt) {
  // Answering in a JSON body, the server sends nothing of the answer before the
  // tool returns: it dies before the answer's head.
  testing::HttpFixture server("streamable-http", {"--json-response"});
  const std::string url = server.base() + "/mcp";
  McpClientImpl client("sdk", streamable(url));
  EXPECT_EQ(failure_when_killed_mid_call(server, client), "Streamable HTTP POST to " + url + " failed");
  block_on(client.close());
}

}  // namespace
}  // namespace uruz

namespace uruz {
namespace {

std::shared_ptr<HttpSseTransport> with_events(const std::string& url, uint64_t timeout_secs = 30) {
  return block_on(HttpSseTransport::connect_with_timeout(url, {}, timeout_secs));
}

TEST(HttpSseTransport, FollowsTheSdkServersEndpointAndReadsAnswersOffTheStream) {
  testing::HttpFixture server("sse");
  auto transport = with_events(server.base() + "/sse");
  McpClientImpl client("sdk", transport);
  block_on(client.initialize());
  EXPECT_EQ(block_on(client.list_tools()).size(), 3u);
  EXPECT_EQ(testing::first_text(block_on(client.call_tool("echo", Json{{"text", "a b"}}))), "a b");
  EXPECT_EQ(testing::first_text(block_on(client.call_tool("chatty", Json{{"text", "y"}}))), "chatty: y");
  block_on(client.close());
  EXPECT_EQ(error_of([&] { block_on(client.call_tool("echo", std::nullopt)); }), "Transport not connected");

  int posts = 0;
  for (const auto& request : requests_of(server)) {
    if (request["method"] != "POST") continue;
    ++posts;
    EXPECT_EQ(request["path"], "/messages/");
    EXPECT_EQ(std::string(request["query"]).rfind("session_id=", 0), 0u) << request.dump();
  }
  EXPECT_EQ(posts, 5);  // initialize, initialized, list, two calls
}

TEST(HttpSseTransport, WithoutAnEndpointEventPostsToTheMessagePathAndReadsTheBody) {
  testing::HttpFixture server("body-sse");
  auto transport = with_events(server.base() + "//");
  McpClientImpl client("body", transport);
  block_on(client.initialize());
  EXPECT_EQ(block_on(client.list_tools()).size(), 1u);
  EXPECT_EQ(testing::first_text(block_on(client.call_tool("echo", Json{{"k", 1}}))), R"({"k": 1})");
  block_on(client.close());
}

TEST(HttpSseTransport, RefusesAnEndpointOnAnotherOrigin) {
  testing::HttpFixture server("body-sse", {"--endpoint", "http://127.0.0.2:9/messages?key=x"});
  auto transport = with_events(server.base());
  EXPECT_EQ(error_of([&] { block_on(transport->request(JsonRpcRequest(1, "ping"))); }),
            "MCP SSE endpoint is not on the server's origin: http://127.0.0.2:9/messages?***");
  block_on(transport->close());
}

TEST(HttpSseTransport, AWaitingCallFailsAtOnceWhenTheServerDies) {
  testing::HttpFixture server("sse");
  McpClientImpl client("sdk", with_events(server.base() + "/sse"));
  EXPECT_EQ(failure_when_killed_mid_call(server, client), "MCP SSE stream ended before the response arrived");
  block_on(client.close());
}

TEST(HttpSseTransport, AnUnreachableServerFailsEachRequestWithTheMaskedUrl) {
  auto transport = with_events("http://u:p@127.0.0.1:1/base");
  EXPECT_TRUE(transport->is_connected());
  EXPECT_EQ(error_of([&] { block_on(transport->request(JsonRpcRequest(1, "ping"))); }),
            "HTTP request to http://***@127.0.0.1:1/base/message failed");
  block_on(transport->close());
}

TEST(HttpSseTransport, RetriesARefusedStreamAfter500ThenAfter1000Ms) {
  testing::HttpFixture server("body-sse", {"--refuse-stream"});
  auto transport = with_events(server.base());
  std::vector<double> gets;
  for (int i = 0; i < 200 && gets.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gets.clear();
    for (const auto& request : requests_of(server))
      if (request["method"] == "GET" && request["path"] == "/sse") gets.push_back(request["time"]);
  }
  block_on(transport->close());
  ASSERT_GE(gets.size(), 3u);
  // Seen from the server: each wait starts only after the refusal, so it is a lower
  // bound whatever the load (a little slack for the two clocks' rounding).
  EXPECT_GE(gets[1] - gets[0], 0.49);
  EXPECT_GE(gets[2] - gets[1], 0.99);
}

TEST(HttpTransports, AFailingStatusIsReportedWithItsReasonAndBody) {
  testing::HttpFixture server("body-sse");
  std::vector<std::pair<std::string, std::shared_ptr<McpTransport>>> transports = {
      {"streamable", streamable(server.base() + "/mcp")}, {"events", with_events(server.base())}};
  for (auto& [name, transport] : transports) {
    EXPECT_EQ(error_of([&] { block_on(transport->request(JsonRpcRequest(1, "break"))); }),
              "MCP server returned HTTP 500 Internal Server Error: it broke")
        << name;
    block_on(transport->close());
  }
}

// The first `name` on PATH, or "".
std::string on_path(const std::string& name) {
  std::stringstream dirs(std::getenv("PATH"));
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return "";
}

// The fixture waits for its server by the clock, not by a count of rounds: one that
// takes longer to start than those rounds lasted (400 of 25 ms, 10 s at best) still
// serves, and one that cannot start says what it printed.
TEST(HttpFixture, WaitsForItsServerByTheClockAndTellsWhatAFailedOnePrinted) {
  const std::string python = on_path("python3");
  ASSERT_FALSE(python.empty());
  testing::TempDir dir;
  dir.write("bin/python3", "#!/bin/sh\nsleep 12\nexec " + python + " \"$@\"\n");
  ::chmod((dir / "bin/python3").c_str(), 0755);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1);
  std::string slow = error_of([] { testing::HttpFixture server("token"); });
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(slow, "no error");

  const std::string failed = error_of([] { testing::HttpFixture server("no-such-kind"); });
  EXPECT_TRUE(failed.starts_with("the HTTP fixture did not start and exited with status 2; it printed: ")) << failed;
  EXPECT_NE(failed.find("invalid choice: 'no-such-kind'"), std::string::npos) << failed;
}

}  // namespace
}  // namespace uruz
