// The blocking prompt road against the scripted provider server on 127.0.0.1.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "exec_fixture.hpp"
#include "log.hpp"

namespace uruz::testing {
namespace {

using Strings = std::vector<std::string>;

// One string for each message, so that a whole conversation can be compared in order and printed
// readably on failure.
Strings texts(const std::vector<Message>& messages) {
  Strings out;
  for (const auto& m : messages) out.push_back(m.role + ":" + m.text());
  return out;
}

// The second prompt must be sent with the first exchange before it. Its result counts only its own
// run, while the session's totals cover both.
TEST(SessionSend, AnOrdinaryPromptContinuesTheHistoryAndAddsItsExchange) {
  ProviderSession s;
  // The replies are used in order: one for the first prompt, then a tool call and a final answer
  // for the second, which makes three requests.
  s.provider.script(Json::array(
      {text_reply("first answer"), tool_reply("call_1", "echo", {{"text", "x"}}), text_reply("second answer", 20, 7)}));
  AgentResult one = s.f.send("hello");
  EXPECT_EQ(one.text, "first answer");
  EXPECT_EQ(texts(s.f.session->history()), (Strings{"user:hello", "assistant:first answer"}));

  AgentResult two = s.f.send("use a tool");
  EXPECT_EQ(two.text, "second answer");
  EXPECT_EQ(two.tool_calls_count, 1u);
  // The usage of both model calls in this run: 15 for the tool call and 27 for the answer.
  EXPECT_EQ(two.usage.total_tokens, 42u);
  // The result's messages are the whole conversation, and the history is them.
  EXPECT_EQ(texts(two.messages), texts(s.f.session->history()));
  // Two messages from the first exchange, then the prompt, the tool call, its result and the
  // answer.
  ASSERT_EQ(two.messages.size(), 6u);
  auto requests = s.provider.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(wire_shape(requests[1]), (Strings{"system", "user", "assistant", "user"}));
  EXPECT_EQ(wire_shape(requests[2]),
            (Strings{"system", "user", "assistant", "user", "assistant call:call_1", "tool answers:call_1"}));
  // Running totals over both prompts.
  EXPECT_EQ(s.f.session->total_usage().total_tokens, 15u + 15u + 27u);
  EXPECT_EQ(s.f.session->build_command_context().total_tokens, 57u);
}

// A history passed with the prompt replaces the session's own for that run alone. Automatic saving
// is on so that the store can be checked as well: the run must not write its messages there.
TEST(SessionSend, AGivenHistoryIsUsedButTheSessionHistoryStaysAsItWas) {
  ProviderSession s(setup_with([](ExecSetup& e) { e.auto_save = true; }));
  s.provider.script(Json::array({text_reply("seed"), text_reply("from the given history")}));
  s.f.send("seed");
  auto before = s.f.session->history();
  auto stored_before = s.f.stored();
  ASSERT_TRUE(stored_before);

  std::vector<Message> given{Message::user("given question"), Message::user("more")};
  AgentResult result = s.f.send("next", given);
  EXPECT_EQ(texts(result.messages),
            (Strings{"user:given question", "user:more", "user:next", "assistant:from the given history"}));
  EXPECT_EQ(texts(s.f.session->history()), texts(before));
  EXPECT_EQ(texts(s.f.stored()->messages), texts(stored_before->messages));
}

// Commands are answered locally with no tokens and no tool calls, and their result carries the
// conversation unchanged. The two prompts before them give the commands something to count: 4
// messages and 30 tokens.
TEST(SessionSend, SlashCommandsAnswerWithoutTheModel) {
  ProviderSession s;
  s.provider.script(Json::array({text_reply("a1"), text_reply("a2")}));
  s.f.send("one");
  s.f.send("two");
  struct Case {
    std::string prompt;
    std::string want_prefix;
  };
  // Leading spaces don't stop a command from being recognised, and only the first word names it,
  // so the unknown one is reported without "here". The cost report shows just the first eight
  // characters of the session's id.
  for (const auto& c : std::vector<Case>{
           {"  /help", "/btw \u2014 Ask a side question without affecting conversation history\n/clear \u2014 "},
           {"/nothing here", "Unknown command: /nothing\n"},
           {"/history", "Messages: 4\n"},
           {"/cost", "Session: session-\nModel:   openai/gpt-4o\nTokens:  30\n"}}) {
    AgentResult r = s.f.send(c.prompt);
    EXPECT_TRUE(r.text.starts_with(c.want_prefix)) << c.prompt << ": " << r.text;
    EXPECT_EQ(r.tool_calls_count, 0u);
    EXPECT_EQ(r.usage.total_tokens, 0u);
    EXPECT_FALSE(r.usage.cache_read_tokens);
    EXPECT_EQ(r.messages.size(), 4u);
  }
  // Still the two requests of the ordinary prompts: no command has reached the provider.
  EXPECT_EQ(s.provider.requests().size(), 2u);

  // A command with a given history gives that history back.
  std::vector<Message> given{Message::user("x"), Message::user("y")};
  EXPECT_EQ(texts(s.f.send("/help", given).messages), (Strings{"user:x", "user:y"}));

  // Text before the slash makes an ordinary prompt.
  s.provider.script(text_reply("not a command"));
  EXPECT_EQ(s.f.send("a /help").text, "not a command");
}

// The count is of messages and not of exchanges, so two prompts with their answers give 4.
TEST(SessionSend, ClearEmptiesTheHistoryAndSaysHowManyMessagesWent) {
  ProviderSession s;
  s.provider.script(Json::array({text_reply("a1"), text_reply("a2")}));
  s.f.send("one");
  s.f.send("two");
  AgentResult r = s.f.send("/clear");
  EXPECT_EQ(r.text, "Cleared 4 messages.");
  EXPECT_EQ(r.usage.total_tokens, 0u);
  EXPECT_TRUE(s.f.session->history().empty());
}

// The side question reads the session's history but leaves no trace in the history, the store or
// the totals. A history given along with it is not shown to the model; it only comes back in the
// result.
TEST(SessionSend, BtwAnswersFromTheSessionHistoryAndStoresNothing) {
  ProviderSession s(setup_with([](ExecSetup& e) { e.auto_save = true; }));
  s.provider.script(Json::array({text_reply("the file is a.txt"), text_reply("It was a.txt.", 30, 4)}));
  s.f.send("which file?");
  auto stored = s.f.stored();
  std::vector<Message> given{Message::user("unrelated")};
  AgentResult r = s.f.send("/btw   what file was it?", given);
  EXPECT_EQ(r.text, "It was a.txt.");
  // The side question's own tokens, 30 and 4, are reported to the caller even though the session
  // doesn't count them.
  EXPECT_EQ(r.usage.total_tokens, 34u);
  EXPECT_EQ(r.tool_calls_count, 0u);
  EXPECT_EQ(texts(r.messages), (Strings{"user:unrelated"}));
  EXPECT_EQ(s.f.session->history().size(), 2u);
  EXPECT_EQ(s.f.stored()->messages.size(), stored->messages.size());
  // The side question saw the session history, not the given one.
  auto request = s.provider.requests()[1];
  auto messages = request_messages(request);
  // The system prompt, the stored exchange and the question. The question arrives without the
  // command word and the spaces after it.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1]["content"], "which file?");
  EXPECT_EQ(messages[3]["content"], "what file was it?");
  // No tools are offered, so the model can only answer with text.
  EXPECT_FALSE(Json::parse(request["body"].get<std::string>()).contains("tools"));
  // Its usage is not part of the session's totals.
  EXPECT_EQ(s.f.session->total_usage().total_tokens, 15u);
}

// When a run fails before it has produced anything, its prompt must not stay in the history, where
// it would stand without an answer. Scheduled prompts follow only a successful run, so the due one
// is kept for later.
TEST(SessionSend, AFailedRunWithoutWorkLeavesHistoryStoreAndScheduledPromptsAlone) {
  ProviderSession s(setup_with([](ExecSetup& e) { e.auto_save = true; }));
  s.provider.script(Json::array({text_reply("ok")}));
  s.provider.script(failing_call());
  s.f.send("first");
  auto stored = s.f.stored();
  // Scheduled after the first prompt, which would otherwise have sent it.
  s.f.schedule_due("scheduled prompt");

  std::string failure = s.f.send_failure("second");
  EXPECT_TRUE(failure.starts_with("LLM")) << failure;
  EXPECT_EQ(texts(s.f.session->history()), (Strings{"user:first", "assistant:ok"}));
  EXPECT_EQ(s.f.stored()->messages.size(), stored->messages.size());
  // One request for the first prompt and two for the failed one; none was made for the scheduled
  // prompt.
  EXPECT_EQ(s.provider.requests().size(), 3u);

  // The due prompt waits for the next successful prompt.
  s.provider.script(Json::array({text_reply("third answer"), text_reply("scheduled answer")}));
  s.f.send("third");
  EXPECT_EQ(texts(s.f.session->history()),
            (Strings{"user:first", "assistant:ok", "user:third", "assistant:third answer", "user:scheduled prompt",
                     "assistant:scheduled answer"}));
}

// A failure after a tool has run is different: the tool may have had effects, so the prompt, the
// call and its result are kept and saved although no final answer exists.
TEST(SessionSend, AFailedRunKeepsTheWorkItDid) {
  ProviderSession s(setup_with([](ExecSetup& e) {
    e.auto_save = true;
    // One round lets the tool call be carried out, and the run then stops at the limit before the
    // model can answer.
    e.max_tool_rounds = 1;
  }));
  s.provider.script(Json::array({tool_reply("call_1", "echo", {{"text", "x"}})}));
  EXPECT_EQ(s.f.send_failure("do it"), "Max tool rounds (1) exceeded");
  auto history = s.f.session->history();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].text(), "do it");
  EXPECT_EQ(history[1].role, "assistant");
  // The cast gives null when the block is of another kind, so it is asserted before it is used.
  const auto* result = history[2].content.at(0).as<ContentBlock::ToolResult>();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(std::get<std::string>(result->content.value), "echo:x");
  EXPECT_EQ(s.f.stored()->messages.size(), 3u);
}

TEST(SessionSend, AutoSaveWritesTheSessionAndAFailingStoreIsOnlyLogged) {
  {
    ProviderSession s(setup_with([](ExecSetup& e) { e.auto_save = true; }));
    // Set to a fixed past time, so that a later update time shows the save took its own from the
    // clock.
    s.f.session->set_created_at(1700000000);
    s.provider.script(Json::array({text_reply("saved")}));
    s.f.send("hello");
    auto data = s.f.stored();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->id, "session-0123456789");
    EXPECT_EQ(texts(data->messages), texts(s.f.session->history()));
    EXPECT_EQ(data->model_name, "openai/gpt-4o");
    EXPECT_EQ(data->total_usage.total_tokens, 15u);
    EXPECT_EQ(data->created_at, 1700000000);
    EXPECT_GT(data->updated_at, data->created_at);
    EXPECT_EQ(data->state, SessionState::Active);
    EXPECT_EQ(data->context_usage.max_tokens, 200000u);
    EXPECT_EQ(data->config.max_context_length, 200000u);
    EXPECT_FLOAT_EQ(data->config.auto_compact_threshold, 0.8f);
    EXPECT_EQ(data->config.storage_type, StorageBackend::File);
    EXPECT_EQ(data->config.workspace, s.f.ws.path.string());
    EXPECT_EQ(data->tool_names, s.f.session->build_command_context().tool_names);
  }
  {
    // A failing store must not fail the prompt: the answer is still returned and the history still
    // grows, with the store's message going to a warning.
    ProviderSession s(setup_with([](ExecSetup& e) {
      e.auto_save = true;
      e.store = std::make_shared<FailingStore>();
    }));
    s.provider.script(Json::array({text_reply("still fine")}));
    log::LogCapture capture;
    EXPECT_EQ(s.f.send("hello").text, "still fine");
    EXPECT_TRUE(capture.contains(log::Level::Warn, "Auto-save failed for session session-0123456789: disk full"));
    EXPECT_EQ(s.f.session->history().size(), 2u);
  }
}

// After an ordinary prompt the due tasks are sent as prompts of their own, one after another.
// Those nested prompts don't look for due tasks themselves, which keeps one prompt from setting
// off an endless chain.
TEST(SessionSend, DueScheduledPromptsFollowTheirPromptInOrderOneLevelDeep) {
  // Each ordinary prompt logs this warning once, so counting it gives the number of prompts run,
  // nested ones included.
  ProviderSession s(setup_with([](ExecSetup& e) { e.init_warning = "memory is off"; }));
  s.f.schedule_due("scheduled one");
  s.f.schedule_due("scheduled two");
  // While the first scheduled prompt runs, one more task comes due: the nested
  // prompt does not send it.
  Json delayed = text_reply("s1");
  // The delay keeps the first scheduled prompt open long enough for another task to come due
  // during it.
  delayed["delay_ms"] = 300;
  s.provider.script(Json::array({text_reply("main"), delayed, text_reply("s2")}));
  log::LogCapture capture;
  std::thread ticker([&] {
    // The second request is that of the first scheduled prompt, so by now the due tasks have been
    // collected and the main run is over.
    s.provider.wait_for_requests([](const Json& r) { return r.size() >= 2; });
    s.f.schedule_due("scheduled three");
  });
  AgentResult r = s.f.send("main prompt");
  // Joined before the checks, so the third task is surely scheduled by the time the next prompt
  // looks for it.
  ticker.join();
  EXPECT_EQ(r.text, "main");
  EXPECT_EQ(texts(s.f.session->history()), (Strings{"user:main prompt", "assistant:main", "user:scheduled one",
                                                    "assistant:s1", "user:scheduled two", "assistant:s2"}));
  auto init_warnings = [&] {
    size_t n = 0;
    for (const auto& line : capture.texts(log::Level::Warn)) n += line.starts_with("Session init warning: ");
    return n;
  };
  // One for the main prompt and one for each of the two scheduled ones.
  EXPECT_EQ(init_warnings(), 3u);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Session init warning: memory is off session_id=session-0123456789"));
  EXPECT_TRUE(capture.contains(log::Level::Debug, "Firing scheduled cron task"));

  // The slash command logs no warning and sends nothing scheduled.
  s.f.send("/help");
  EXPECT_EQ(init_warnings(), 3u);
  EXPECT_EQ(s.provider.requests().size(), 3u);

  // The next ordinary prompt sends what came due meanwhile (the first two tasks
  // came due again with the third).
  s.provider.script(Json::array({text_reply("later"), text_reply("r1"), text_reply("r2"), text_reply("r3")}));
  s.f.send("later prompt");
  Strings prompts;
  // The last message of a request is the prompt it was sent for, since these runs make no tool
  // calls.
  for (const auto& request : s.provider.requests()) prompts.push_back(request_messages(request).back()["content"]);
  EXPECT_EQ(Strings(prompts.begin() + 3, prompts.begin() + 4), (Strings{"later prompt"}));
  Strings rest(prompts.begin() + 4, prompts.end());
  // The order among tasks that are due together is not checked here, so they are sorted;
  // alphabetically "three" comes before "two".
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (Strings{"scheduled one", "scheduled three", "scheduled two"}));
}

// Scheduled prompts fail on their own: the error becomes a warning, the main prompt's answer is
// still returned, and the next task is still sent.
TEST(SessionSend, AFailingScheduledPromptIsLoggedAndTheNextOneStillRuns) {
  ProviderSession s;
  s.f.schedule_due("will fail");
  s.f.schedule_due("will work");
  // The scripts are queued in the order of use: the main answer, the failure for the first task,
  // the answer for the second.
  s.provider.script(Json::array({text_reply("main")}));
  s.provider.script(failing_call());
  s.provider.script(Json::array({text_reply("worked")}));
  log::LogCapture capture;
  EXPECT_EQ(s.f.send("go").text, "main");
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Scheduled task failed: LLM call failed: "));
  EXPECT_EQ(texts(s.f.session->history()).back(), "assistant:worked");
}

// Two runs start from the same history and finish at different times. Each must add its own
// exchange to the history as it then is; writing back its starting copy would drop the other's.
TEST(SessionSend, TwoConcurrentSendsBothLandInTheHistory) {
  ProviderSession s;
  Json slow = text_reply("slow answer");
  slow["delay_ms"] = 500;
  s.provider.script(Json::array({slow, text_reply("quick answer")}));
  std::thread first([&] { s.f.send("slow prompt"); });
  // The slow prompt's request must arrive first, because replies are handed out in order and the
  // quick one would otherwise get the slow answer.
  s.provider.wait_for_requests([](const Json& r) { return r.size() >= 1; });
  s.f.send("quick prompt");
  first.join();
  Strings history = texts(s.f.session->history());
  ASSERT_EQ(history.size(), 4u);
  // Which exchange comes first depends on timing, so only the content is compared.
  std::sort(history.begin(), history.end());
  EXPECT_EQ(history,
            (Strings{"assistant:quick answer", "assistant:slow answer", "user:quick prompt", "user:slow prompt"}));
}

// A hook handler that sends a prompt of its own on the session while the outer
// prompt's run waits for it.
class NestedSendHandler final : public HookHandler {
 public:
  explicit NestedSendHandler(AgentSessionPtr session) : session_(std::move(session)) {}
  HookResponse handle(const HookEvent&) override {
    // The flag is set before the send, so the handler can't start a second inner prompt even if it
    // is called again while the first is running. Blocking here keeps the outer run waiting until
    // the inner one is done.
    if (!sent_.exchange(true)) reply_ = runtime::block_on(session_->send("inner prompt")).text;
    return HookResponse{};
  }
  // Read only after the outer prompt has returned, when the handler is no longer writing it.
  std::string reply() const { return reply_; }

 private:
  AgentSessionPtr session_;
  std::atomic<bool> sent_{false};
  std::string reply_;
};

// If the session held a lock for the length of a run, the inner prompt would wait for the outer
// one, and the outer for its hook, without end.
TEST(SessionSend, AHookHandlerCanSendOnTheSessionWhileTheRunWaits) {
  ProviderSession s;
  // The middle reply belongs to the inner prompt: it is sent after the outer run's tool call and
  // before the tool's result goes to the model.
  s.provider.script(Json::array(
      {tool_reply("call_1", "echo", {{"text", "x"}}), text_reply("inner answer"), text_reply("outer answer")}));
  auto handler = std::make_shared<NestedSendHandler>(s.f.session);
  s.f.session->register_hook(Hook("nested", HookEventType::PreToolUse));
  s.f.session->register_hook_handler("nested", handler);
  AgentResult outer = s.f.send("outer prompt");
  // Session and handler hold each other by shared pointer, so neither would be freed if the
  // handler stayed registered.
  s.f.session->unregister_hook_handler("nested");  // the handler holds the session
  EXPECT_EQ(outer.text, "outer answer");
  EXPECT_EQ(handler->reply(), "inner answer");
  // Both exchanges are in the history: the inner one, finished first, then the outer one.
  Strings history = texts(s.f.session->history());
  // Two messages from the inner exchange and four from the outer: prompt, tool call, result and
  // answer.
  ASSERT_EQ(history.size(), 6u) << fmt::format("{}", fmt::join(history, " | "));
  EXPECT_EQ(Strings(history.begin(), history.begin() + 3),
            (Strings{"user:inner prompt", "assistant:inner answer", "user:outer prompt"}));
  EXPECT_EQ(history.back(), "assistant:outer answer");
}

// Used as an executor, the session gives back plain text in place of a full result, but the task
// is still an ordinary prompt and its exchange stays in the history.
TEST(SessionSend, AsAnExecutorItGivesTheReplyTextAndGrowsTheHistory) {
  ProviderSession s;
  s.provider.script(Json::array({text_reply("member reply")}));
  EXPECT_EQ(runtime::block_on(s.f.session->execute("work on it")), "member reply");
  EXPECT_EQ(s.f.session->history().size(), 2u);
}

}  // namespace
}  // namespace uruz::testing
