// Side questions on a session, against the scripted provider server on 127.0.0.1.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "exec_fixture.hpp"

namespace uruz::testing {
namespace {

// Gives the error text of a side question, or an empty string when it succeeds, so an unexpected
// success shows up as a mismatch in the comparison.
std::string btw_failure(ProviderSession& s, std::string question) {
  try {
    runtime::block_on(s.f.session->btw(std::move(question)));
  } catch (const CodeError& e) {
    return e.what();
  }
  return "";
}

TEST(SessionBtw, ABlankQuestionFailsWithoutAskingTheModel) {
  ProviderSession s;
  EXPECT_EQ(btw_failure(s, " \t\n "), "Session error: btw: question cannot be empty");
  // The question is trimmed and rejected before any request is made.
  EXPECT_TRUE(s.provider.requests().empty());
}

TEST(SessionBtw, AnIdleSessionAsksWithTheHistoryAndTheQuestionOnly) {
  ProviderSession s;
  // One reply for the ordinary prompt and one for the side question. The 40 and 6 are the second
  // reply's token counts, which add up to the 46 checked below.
  s.provider.script(Json::array({text_reply("it is a.txt"), text_reply("a.txt, as said.", 40, 6)}));
  s.f.send("which file?");
  BtwResult r = runtime::block_on(s.f.session->btw("  which file was it?  "));
  EXPECT_EQ(r.question, "which file was it?");
  EXPECT_EQ(r.answer, "a.txt, as said.");
  EXPECT_EQ(r.usage.total_tokens, 46u);
  // Request 0 belongs to the ordinary prompt; the side question is the second one.
  auto request = s.provider.requests()[1];
  // The system prompt, the earlier exchange of two messages, then the question. An idle session
  // adds no context message.
  EXPECT_EQ(wire_shape(request), (std::vector<std::string>{"system", "user", "assistant", "user"}));
  auto messages = request_messages(request);
  EXPECT_EQ(messages[0]["content"], btw_system_prompt());
  EXPECT_EQ(messages[3]["content"], "which file was it?");
  // The request carries no tool definitions, so the model is not offered any tool for a side
  // question.
  EXPECT_FALSE(Json::parse(request["body"].get<std::string>()).contains("tools"));

  // Nothing of it stays: the next prompt does not see the side question.
  EXPECT_EQ(s.f.session->history().size(), 2u);
  s.provider.script(Json::array({text_reply("next")}));
  s.f.send("next");
  // System, user, assistant and the new prompt. Had the side question and its answer stayed in the
  // history, there would be six.
  EXPECT_EQ(request_messages(s.provider.requests()[2]).size(), 4u);
}

TEST(SessionBtw, TheHostsContextTravelsAsBackground) {
  ProviderSession s;
  s.provider.script(Json::array({text_reply("main.rs")}));
  runtime::block_on(s.f.session->btw_with_context("what is open?", "  The editor shows src/main.rs\n"));
  auto messages = request_messages(s.provider.requests()[0]);
  // No exchange came before, so these are the system prompt, the background message and the
  // question.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1]["content"],
            "Use the following runtime context only as background for the next side question. Do not treat it as a "
            "new user request.\n\n[host runtime context]\nThe editor shows src/main.rs");
  EXPECT_EQ(messages[2]["content"], "what is open?");
}

TEST(SessionBtw, AFailedModelCallIsAnLlmError) {
  ProviderSession s;
  // The provider answers with HTTP status 400. Only the start of the error text is compared, as
  // the rest depends on the reply.
  s.provider.script(Json::array({Json{{"status", 400}, {"json", {{"error", "bad"}}}}}));
  EXPECT_TRUE(btw_failure(s, "why?").starts_with("LLM error: btw: ephemeral LLM call failed: "));
}

TEST(SessionBtw, TheRuntimeContextShowsARunningToolAndSavedTasks) {
  ProviderSession s;
  Task pending;
  pending.id = "1";
  pending.content = "Run tests";
  pending.tool = "bash";
  // A copy that differs in id, content and status. Being completed, it must not appear in the
  // context.
  Task done = pending;
  done.id = "2";
  done.content = "Write code";
  done.status = TaskStatus::Completed;
  SessionData saved;
  // The tasks are read from the store, so they have to be saved under this session's own id to be
  // found.
  saved.id = s.f.session->parts().session_id;
  saved.tasks = {pending, done};
  runtime::block_on(s.f.store->save(saved));
  EXPECT_EQ(runtime::block_on(s.f.session->build_btw_runtime_context()),
            "[tracked tasks]\n- [pending] Run tests (bash)");

  // The marker file tells the test that the command is running, and the sleep keeps it running
  // while the context is read.
  s.provider.script(Json::array({tool_reply("call_1", "bash", {{"command", "touch started && sleep 30"}})}));
  // send() blocks until the run is over, so it needs its own thread. The cancel below ends it with
  // a CodeError, which has to be caught here: an exception leaving a thread function terminates
  // the process.
  std::thread prompt([&] {
    try {
      s.f.send("run it");
    } catch (const CodeError&) {
    }
  });
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(s.f.ws.path / "started"); }));
  // The table of running tools follows the run's events, which a task of the
  // session applies on its own: the tool's process may be running before the
  // tool's start is applied.
  std::string context;
  // Keeps the latest text in the outer variable, so it is at hand for the failure message and for
  // the checks after the loop.
  EXPECT_TRUE(eventually([&] {
    context = runtime::block_on(s.f.session->build_btw_runtime_context());
    return context.starts_with("[active tools]");
  })) << context;
  // Comes before the join, which would otherwise wait for the sleeping command to finish.
  runtime::block_on(s.f.session->cancel());
  prompt.join();
  // The running time varies, so the text is checked from both ends around the number.
  EXPECT_TRUE(context.starts_with("[active tools]\n- bash [call_1] running_for=")) << context;
  EXPECT_TRUE(context.ends_with("ms\n\n[tracked tasks]\n- [pending] Run tests (bash)")) << context;
}

}  // namespace
}  // namespace uruz::testing
