// What a prompt is run with: the loop's tools and hook executor, the snapshot that
// slash commands read, and the actions of /model and /compact.
#include <gtest/gtest.h>

#include "exec_fixture.hpp"

namespace uruz::testing {
namespace {

// The server name is the part between "mcp__" and the next "__". "mcp__plain" has no second
// separator, so it is listed as a tool but counted for no server, while "mcp____bare" counts for
// the server with the empty name. The expected servers are in name order.
TEST(SessionCommandContext, ListsTheSessionsToolsAndCountsMcpServers) {
  ScriptedProvider provider;
  ExecFixture f(provider_client(provider), setup_with([](ExecSetup& e) {
                  e.extra_tools = {"mcp__b__one", "mcp__b__two", "mcp__a__one", "mcp__plain", "mcp____bare"};
                }));
  CommandContext ctx = f.session->build_command_context();
  EXPECT_EQ(ctx.session_id, "session-0123456789");
  EXPECT_EQ(ctx.model, "openai/gpt-4o");
  EXPECT_EQ(ctx.workspace, f.ws.path.string());
  EXPECT_EQ(ctx.history_len, 0u);
  for (const char* name : {"echo", "mcp__b__one", "mcp__plain", "bash"})
    EXPECT_NE(std::find(ctx.tool_names.begin(), ctx.tool_names.end(), name), ctx.tool_names.end()) << name;
  EXPECT_EQ(ctx.mcp_servers, (std::vector<McpServerTools>{{"", 1}, {"a", 1}, {"b", 2}}));
}

// The fixture copies the tool definitions into the session's configuration before creating it, and
// shares the executor itself. A tool registered afterwards therefore reaches the request but not
// the command context.
TEST(SessionLoop, OffersToolsAddedLaterButTheSnapshotKeepsTheFirstList) {
  ProviderSession s;
  s.f.executor->register_dynamic_tool(std::make_shared<EchoTool>("added_later"));
  s.provider.script(Json::array({text_reply("ok")}));
  s.f.send("hi");
  // The recorded body is a string holding JSON, so it needs a parse of its own.
  auto body = Json::parse(s.provider.requests()[0]["body"].get<std::string>());
  std::vector<std::string> offered;
  for (const auto& tool : body["tools"]) offered.push_back(tool["function"]["name"]);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "added_later"), offered.end());
  auto names = s.f.session->build_command_context().tool_names;
  EXPECT_EQ(std::find(names.begin(), names.end(), "added_later"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "bash"), names.end());
}

TEST(SessionLoop, AnExternalHookExecutorTakesThePlaceOfTheHookEngine) {
  auto recording = std::make_shared<RecordingHooks>();
  auto llm = std::make_shared<ScriptedClient>(std::vector<Step>{Step{"done"}});
  ExecFixture f(llm, setup_with([&](ExecSetup& e) { e.hook_executor = recording; }));
  AgentLoop loop = f.session->build_agent_loop();
  // Compares pointers: the loop must hold this very object, not an equal one.
  EXPECT_EQ(loop.config().hook_executor, recording);
  runtime::block_on(f.session->send("hi"));
  auto types = recording->types();
  EXPECT_NE(std::find(types.begin(), types.end(), HookEventType::PrePrompt), types.end());

  // An empty script is enough, as building a loop makes no model call.
  ExecFixture plain(std::make_shared<ScriptedClient>(std::vector<Step>{}));
  EXPECT_EQ(plain.session->build_agent_loop().config().hook_executor, plain.hooks);
}

TEST(SessionModelSwitch, ModelSwitchesToAConfiguredModelAndRefusesOthers) {
  ProviderSession s;
  EXPECT_EQ(s.f.send("/model openai/gpt-4o-mini").text, "Switching model to: openai/gpt-4o-mini");
  EXPECT_EQ(s.f.session->model_name(), "openai/gpt-4o-mini");
  s.provider.script(Json::array({text_reply("from mini")}));
  EXPECT_EQ(s.f.send("hello").text, "from mini");
  // The first recorded request belongs to "hello", so /model itself called no model. The "openai/"
  // prefix picks the provider and is not sent.
  EXPECT_EQ(Json::parse(s.provider.requests()[0]["body"].get<std::string>())["model"], "gpt-4o-mini");

  // The refusal arrives as reply text, not as an exception from send, and the model chosen before
  // stays in use.
  EXPECT_EQ(s.f.send("/model nowhere/nothing").text,
            "Error: Config error: provider 'nowhere' or model 'nothing' not found in config");
  EXPECT_EQ(s.f.session->model_name(), "openai/gpt-4o-mini");
}

TEST(SessionCompact, CompactSummarisesALongHistory) {
  ProviderSession s;
  std::vector<Message> long_history;
  for (int i = 0; i < 20; ++i) {
    long_history.push_back(Message::user("question " + std::to_string(i)));
    Message answer;
    answer.role = "assistant";
    answer.content.push_back(ContentBlock{ContentBlock::Text{"answer " + std::to_string(i)}});
    long_history.push_back(answer);
  }
  // Setting the history directly spends no model calls, so the single request counted at the end
  // is the one for the summary.
  s.f.session->replace_history(long_history);
  s.provider.script(Json::array({text_reply("the summary")}));
  // The reply reports the 40 messages from before compaction, yet the history is already shorter
  // once send returns.
  AgentResult r = s.f.send("/compact");
  EXPECT_EQ(r.text, "Compacting context... (40 messages, 0 tokens)");
  auto history = s.f.session->history();
  EXPECT_LT(history.size(), 40u);
  // The oldest and newest messages survive, so the cut falls between them.
  EXPECT_EQ(history.front().text(), "question 0");
  EXPECT_EQ(history.back().text(), "answer 19");
  ASSERT_EQ(s.provider.requests().size(), 1u);
}

}  // namespace
}  // namespace uruz::testing
