// The client against the reference MCP servers installed with the interpreter
// (mcp-server-time, mcp-server-git), over real pipes.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "error.hpp"
#include "mcp/client.hpp"
#include "mcp/mcp_servers.hpp"
#include "runtime/runtime.hpp"

namespace uruz {
namespace {

using runtime::block_on;

std::shared_ptr<StdioTransport> start(const std::string& script, std::vector<std::string> args = {}) {
  return block_on(
      StdioTransport::spawn_with_timeout(testing::python_scripts_dir() + "/" + script, std::move(args), {}, 60));
}

bool has_tool(const std::vector<McpTool>& tools, const std::string& name) {
  for (const auto& tool : tools)
    if (tool.name == name) return true;
  return false;
}

// A fresh git repository in a directory of its own, removed at the end.
struct TempRepo {
  TempRepo() {
    char pattern[] = "/tmp/uruz-mcp-git-XXXXXX";
    path = ::mkdtemp(pattern);
    const std::string command = "git init -q '" + path.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  ~TempRepo() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// Closing its input lets the server end by itself, with exit code 0. `close` gives
// it two seconds for that; a server slower to wind down (these take a tenth of a
// second of CPU to exit, which on a loaded machine can stretch past the grace) is
// then sent SIGTERM, but never before the grace is over.
void expect_close_lets_it_exit(McpClientImpl& client, const StdioTransport& transport) {
  const auto start = std::chrono::steady_clock::now();
  block_on(client.close());
  const auto took = std::chrono::steady_clock::now() - start;
  const std::optional<std::string> status = transport.exit_status();
  if (status == "signal 15") EXPECT_GE(took, std::chrono::seconds(2)) << "SIGTERM before the grace was over";
  else EXPECT_EQ(status, "exit code 0");
}

TEST(ReferenceServers, TimeServerAnswersTheHandshakeListsAndTellsTheTime) {
  auto raw = start("mcp-server-time");
  JsonRpcResponse init = block_on(raw->request(
      JsonRpcRequest(1, "initialize", to_json(InitializeParams{"2024-11-05", {}, {"rir-uruz", "1.5.8"}}))));
  ASSERT_TRUE(init.result);
  EXPECT_EQ((*init.result)["protocolVersion"], "2024-11-05");
  block_on(raw->close());

  auto transport = start("mcp-server-time");
  McpClientImpl client("time", transport);
  block_on(client.initialize());
  auto tools = block_on(client.list_tools());
  EXPECT_TRUE(has_tool(tools, "get_current_time"));
  EXPECT_TRUE(has_tool(tools, "convert_time"));
  CallToolResult now = block_on(client.call_tool("get_current_time", Json{{"timezone", "UTC"}}));
  EXPECT_FALSE(now.is_error);
  Json answer = Json::parse(testing::first_text(now));
  EXPECT_EQ(answer["timezone"], "UTC");
  EXPECT_TRUE(answer["datetime"].is_string());
  expect_close_lets_it_exit(client, *transport);
}

TEST(ReferenceServers, GitServerReportsStatusInsideItsRepositoryAndRefusesOutside) {
  TempRepo repo;
  TempRepo other;
  auto transport = start("mcp-server-git", {"--repository", repo.path.string()});
  McpClientImpl client("git", transport);
  block_on(client.initialize());
  EXPECT_TRUE(has_tool(block_on(client.list_tools()), "git_status"));
  CallToolResult inside = block_on(client.call_tool("git_status", Json{{"repo_path", repo.path.string()}}));
  EXPECT_FALSE(inside.is_error);
  EXPECT_NE(testing::first_text(inside).find("No commits yet"), std::string::npos) << testing::first_text(inside);
  CallToolResult outside = block_on(client.call_tool("git_status", Json{{"repo_path", other.path.string()}}));
  EXPECT_TRUE(outside.is_error);
  EXPECT_NE(testing::first_text(outside).find("outside the allowed repository"), std::string::npos)
      << testing::first_text(outside);
  expect_close_lets_it_exit(client, *transport);
}

TEST(ReferenceServers, AServerKilledMidCallFailsTheCallAtOnce) {
  auto transport = start("mcp-server-time");
  auto client = std::make_shared<McpClientImpl>("time", transport);
  block_on(client->initialize());
  // Stopped, the server cannot answer: the call is surely still waiting when it dies.
  ASSERT_EQ(::kill(transport->pid(), SIGSTOP), 0);
  auto call = asio::co_spawn(runtime::Runtime::get().task_executor(),
                             client->call_tool("get_current_time", Json{{"timezone", "UTC"}}), asio::use_future);
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(transport->pid(), SIGKILL), 0);
  try {
    call.get();
    ADD_FAILURE() << "the call succeeded";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "MCP server process exited (signal 9)");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(10));
  EXPECT_FALSE(client->is_connected());
  block_on(client->close());
}

}  // namespace
}  // namespace uruz
