// The streamed prompt road against the scripted provider server on 127.0.0.1.
#include <gtest/gtest.h>

#include "exec_fixture.hpp"

namespace uruz::testing {
namespace {

using Strings = std::vector<std::string>;

Strings types(const std::vector<AgentEvent>& events) {
  Strings out;
  for (const auto& e : events) out.emplace_back(e.type());
  return out;
}

TEST(SessionStream, AnOrdinaryPromptStreamsTheRunAndLeavesTheSessionAsItWas) {
  ProviderSession s;
  s.provider.script(Json::array({text_reply("seeded")}));
  s.f.send("seed");
  s.provider.script(Json::array({tool_reply("call_1", "echo", {{"text", "hi"}}), text_reply("streamed answer")}));
  auto events = s.f.drain(s.stream("stream this"));
  EXPECT_EQ(types(events), (Strings{"agent_start", "turn_start", "tool_start", "tool_input_delta", "tool_input_delta",
                                    "turn_end", "tool_end", "turn_start", "text_delta", "turn_end", "agent_end"}));
  EXPECT_EQ(std::get<AgentEndEvent>(events.back().payload).text, "streamed answer");
  EXPECT_EQ(s.f.session->history().size(), 2u);
  // The run's usage still counts for the session.
  EXPECT_EQ(s.f.session->total_usage().total_tokens, 45u);

  // A following prompt does not see the streamed exchange.
  s.provider.script(Json::array({text_reply("after")}));
  s.f.send("after");
  auto messages = request_messages(s.provider.requests().back());
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1]["content"], "seed");
  EXPECT_EQ(messages[3]["content"], "after");
}

TEST(SessionStream, AGivenHistoryStartsTheRun) {
  ProviderSession s;
  s.provider.script(Json::array({text_reply("ok")}));
  std::vector<Message> given{Message::user("earlier")};
  s.f.drain(s.stream("now", given));
  auto messages = request_messages(s.provider.requests()[0]);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1]["content"], "earlier");
  EXPECT_EQ(messages[2]["content"], "now");
  EXPECT_TRUE(s.f.session->history().empty());
}

TEST(SessionStream, SlashCommandsAnswerWithTheirTextAndAnEnd) {
  ProviderSession s;
  struct Case {
    std::string prompt;
    std::string text;
  };
  const std::string help =
      "/btw \u2014 Ask a side question without affecting conversation history\n"
      "/clear \u2014 Clear conversation history\n"
      "/compact \u2014 Manually trigger context compaction\n"
      "/cost \u2014 Show token usage and estimated cost\n"
      "/cron-cancel \u2014 Cancel a scheduled task by ID\n"
      "/cron-list \u2014 List all scheduled recurring prompts\n"
      "/help \u2014 List available commands\n"
      "/history \u2014 Show conversation stats\n"
      "/loop \u2014 Schedule a recurring prompt at a given interval\n"
      "/mcp \u2014 List connected MCP servers and their tools\n"
      "/model \u2014 Show or switch the current model\n"
      "/tools \u2014 List registered tools";
  for (const auto& c : std::vector<Case>{{"/help", help},
                                         {"/clear", "Cleared 0 messages."},
                                         {"/model", "Current model: openai/gpt-4o"},
                                         {"/nope", "Unknown command: /nope\nType /help for available commands."}}) {
    auto events = s.f.drain(s.stream(c.prompt));
    ASSERT_EQ(types(events), (Strings{"text_delta", "agent_end"})) << c.prompt;
    EXPECT_EQ(std::get<TextDeltaEvent>(events[0].payload).text, c.text);
    const auto& end = std::get<AgentEndEvent>(events[1].payload);
    EXPECT_EQ(end.text, c.text);
    EXPECT_EQ(end.usage.total_tokens, 0u);
    EXPECT_FALSE(end.meta);
  }
  EXPECT_TRUE(s.provider.requests().empty());
}

TEST(SessionStream, BtwAnswersAsASideQuestionEvent) {
  ProviderSession s;
  s.provider.script(Json::array({text_reply("the answer is in a.txt"), text_reply("a.txt", 12, 3)}));
  s.f.send("where?");
  std::vector<Message> given{Message::user("ignored for side questions")};
  auto events = s.f.drain(s.stream("/btw which file?", given));
  ASSERT_EQ(types(events), (Strings{"btw_answer", "agent_end"}));
  const auto& answer = std::get<BtwAnswerEvent>(events[0].payload);
  EXPECT_EQ(answer.question, "which file?");
  EXPECT_EQ(answer.answer, "a.txt");
  EXPECT_EQ(answer.usage.total_tokens, 15u);
  const auto& end = std::get<AgentEndEvent>(events[1].payload);
  EXPECT_EQ(end.text, "a.txt");
  EXPECT_EQ(end.usage.total_tokens, 0u);
  auto messages = request_messages(s.provider.requests()[1]);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0]["content"], btw_system_prompt());
  EXPECT_EQ(messages[1]["content"], "where?");
  EXPECT_EQ(messages[3]["content"], "which file?");
  EXPECT_EQ(s.f.session->history().size(), 2u);
}

TEST(SessionStream, AFailedSideQuestionGivesOneErrorEvent) {
  ProviderSession s;
  s.provider.script(Json::array({Json{{"status", 500}, {"json", {{"error", "down"}}}}}));
  auto events = s.f.drain(s.stream("/btw anything?"));
  ASSERT_EQ(types(events), (Strings{"error"}));
  const std::string& message = std::get<ErrorEvent>(events[0].payload).message;
  EXPECT_TRUE(message.starts_with("btw failed: ")) << message;
}

TEST(SessionStream, ADroppedReceiverDoesNotStopTheRun) {
  ProviderSession s;
  s.provider.script(Json::array({tool_reply("call_1", "echo", {{"text", "a"}}),
                                 tool_reply("call_2", "echo", {{"text", "b"}}), text_reply("finished anyway")}));
  PromptStream stream = s.stream("go on without me");
  auto first = runtime::block_on(stream.events.recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type(), "agent_start");
  stream.events.close();
  runtime::block_on(stream.finished.join());
  EXPECT_EQ(s.provider.requests().size(), 3u);
  EXPECT_TRUE(runtime::block_on(s.f.session->runtime_tracking()->snapshot()).empty());
  EXPECT_FALSE(runtime::block_on(s.f.session->cancel()));
  EXPECT_TRUE(s.f.session->history().empty());
}

}  // namespace
}  // namespace uruz::testing
