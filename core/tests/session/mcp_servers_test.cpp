// MCP servers named in the agent's configuration, as a session's runs see them:
// the tools offered to the model and the system prompt's section on them.
#include "mcp/mcp_servers.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "context/provider.hpp"
#include "log.hpp"
#include "mcp/mcp_manager.hpp"
#include "session_fixture.hpp"

namespace uruz::testing {
namespace {

// A context provider with nothing to add: its presence makes the run augment the prompt.
class NoContext final : public ContextProvider {
 public:
  std::string name() const override { return "none"; }
  asio::awaitable<ContextResult> query(ContextQuery) override { co_return ContextResult{}; }
  asio::awaitable<void> on_turn_complete(std::string, std::string, std::string) override { co_return; }
};

class McpSession : public SessionFixture {};

// A session's request shows both what connected and what didn't. One server is a working script,
// while the other runs `true`, which exits at once without speaking the protocol. The failed
// server costs a warning and its tools, not the agent.
TEST_F(McpSession, OffersTheToolsOfTheConnectedServersAndListsThemInThePrompt) {
  provider();
  // The capture has to be in place before the agent is made, because the connection failure is
  // logged during that step.
  log::LogCapture capture;
  // The doubled braces are fmt escapes for single ones; only the lone pair takes the scripts
  // directory.
  auto agent = make_agent(fmt::format(R"(
mcp_servers {{
  name = "time"
  transport = "stdio"
  command = "{}/mcp-server-time"
}}
mcp_servers {{
  name = "broken"
  transport = "stdio"
  command = "true"
}}
)",
                                      python_scripts_dir()));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Failed to connect to MCP server — skipping server=broken"));
  SessionOptions options;
  options.context_providers = {std::make_shared<NoContext>()};
  auto session = agent->session_blocking(workspace.path().string(), options);
  auto names = session->tool_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "mcp__time__get_current_time"), names.end());

  provider().script(Json::array({Json{{"openai", {{"text", "ok"}}}}}));
  runtime::block_on(session->send("hi"));
  // The recorded body is JSON held as a string, so it needs a parse of its own before the system
  // prompt can be read from the first message.
  auto body = Json::parse(provider().requests()[0]["body"].get<std::string>());
  std::string system = body["messages"][0]["content"].get<std::string>();
  EXPECT_NE(system.find("## MCP Tools\n\nThe following MCP (Model Context Protocol) tools are available."),
            std::string::npos)
      << system;
  // The escaped bytes are a UTF-8 em dash, which separates the tool's name from the text after it.
  EXPECT_NE(system.find("\n- `mcp__time__get_current_time` \xE2\x80\x94 "), std::string::npos) << system;
  EXPECT_EQ(system.find("mcp__broken__"), std::string::npos);
}

// A session may bring its own manager, but the agent's tool list changes only on a refresh. The
// test looks at the list before and after that step, then calls the new tool to show that it is
// usable as well as listed.
TEST_F(McpSession, MergedSessionServersReachTheSessionsOpenedAfterARefresh) {
  auto agent = make_agent(
      fmt::format("mcp_servers {{\n name = \"time\"\n transport = \"stdio\"\n command = \"{}/mcp-server-time\"\n}}",
                  python_scripts_dir()));
  auto own = std::make_shared<McpManager>();
  McpServerConfig fixture;
  fixture.name = "fx";
  // Without the variable the fixture's path is relative to the current directory, so the test must
  // then be run from the source root.
  const char* root = std::getenv("URUZ_SOURCE_DIR");
  fixture.transport.value =
      McpTransportConfig::Stdio{"python3", {std::string(root ? root : ".") + "/tests/support/mcp_fixture.py"}};
  runtime::block_on(own->register_server(fixture));

  auto has = [](const AgentSessionPtr& session, const std::string& name) {
    auto names = session->tool_names();
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  auto merged = agent->session_blocking(workspace.path().string(), SessionOptions{.mcp_manager = own});
  // The server is already connected here, so the missing echo tool below comes from the list's age
  // and not from a failed connection.
  EXPECT_TRUE(runtime::block_on(merged->mcp_status())["fx"].connected);
  // The agent's tool list is the one gathered at creation until it is refreshed.
  EXPECT_TRUE(has(merged, "mcp__time__get_current_time"));
  EXPECT_FALSE(has(merged, "mcp__fx__echo"));
  runtime::block_on(agent->refresh_mcp_tools());
  auto later = agent->session_blocking(workspace.path().string());
  EXPECT_TRUE(has(later, "mcp__fx__echo"));
  EXPECT_TRUE(has(later, "mcp__time__get_current_time"));
  // The echo tool returns its arguments as compact JSON, which is why the output is the input
  // object again without spaces.
  ToolCallResult echoed = runtime::block_on(later->tool("mcp__fx__echo", Json{{"k", "v"}}));
  EXPECT_EQ(echoed.output, R"({"k":"v"})");
  EXPECT_EQ(echoed.exit_code, 0);
}

}  // namespace
}  // namespace uruz::testing
