// MCP servers named in the agent's configuration, as a session's runs see them:
// the tools offered to the model and the system prompt's section on them.
#include "mcp/mcp_servers.hpp"

#include <string>

#include <gtest/gtest.h>

#include "context/provider.hpp"
#include "log.hpp"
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

TEST_F(McpSession, OffersTheToolsOfTheConnectedServersAndListsThemInThePrompt) {
  provider();
  log::LogCapture capture;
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
  auto body = Json::parse(provider().requests()[0]["body"].get<std::string>());
  std::string system = body["messages"][0]["content"].get<std::string>();
  EXPECT_NE(system.find("## MCP Tools\n\nThe following MCP (Model Context Protocol) tools are available."),
            std::string::npos)
      << system;
  EXPECT_NE(system.find("\n- `mcp__time__get_current_time` \xE2\x80\x94 "), std::string::npos) << system;
  EXPECT_EQ(system.find("mcp__broken__"), std::string::npos);
}

}  // namespace
}  // namespace uruz::testing
