/*
 * Checks the pieces a side question is built from: the fixed system prompt, the text describing
 * what the session is doing, and the message list sent to the model. The tests fill a plain state
 * value with a fixed current time, so the durations in the text are exact and no session, clock or
 * model is needed. The formatted text then feeds the message builder, where an empty string means
 * there is nothing to tell. The expected strings are compared byte for byte, so a change of
 * wording, order or spacing in the formatter has to be made here too.
 */
#include "session/btw_context.hpp"

#include <gtest/gtest.h>

namespace uruz {
namespace {

// Uses the content as the id as well, so ids are distinct as long as the contents are. The id has
// to be copied first, because the next line moves the content away.
Task task(std::string content, TaskStatus status, std::optional<std::string> tool = std::nullopt) {
  Task t;
  t.id = content;
  t.content = std::move(content);
  t.status = status;
  t.tool = std::move(tool);
  return t;
}

TEST(BtwSystemPrompt, IsTheFixedTextOf491Bytes) {
  const auto& prompt = btw_system_prompt();
  // Any edit to the prompt's wording changes this size, so the number has to be updated along with
  // the text.
  EXPECT_EQ(prompt.size(), 491u);
  EXPECT_TRUE(prompt.starts_with("You are answering a transient side question from the user.\n\n"));
  EXPECT_TRUE(prompt.ends_with("mention that it is ephemeral\n"));
}

// State that is present but idle still gives an empty text: a queue whose counts are all zero,
// with an idle lane, and tasks that have completed or failed.
TEST(BtwRuntimeContext, IsEmptyForAnIdleSession) {
  BtwRuntimeState state;
  state.now_ms = 5000;
  state.queue = BtwQueueState{};
  state.queue->lanes.push_back({"Query", 0, 0, "Internal"});
  state.tracked_tasks = {task("done", TaskStatus::Completed), task("failed", TaskStatus::Failed)};
  EXPECT_EQ(format_btw_runtime_context(state), "");
}

// Tools, confirmations and lanes are put in order by the formatter, while tracked tasks keep the
// order they were given in.
TEST(BtwRuntimeContext, ListsEverySectionInOrderWithSortedLines) {
  BtwRuntimeState state;
  state.now_ms = 10000;
  // Keyed by call id, but the lines come out by tool name: bash, glob, read, although their ids
  // run 1, 3, 2. The duration is the current time minus the start, here 10000 - 9500 = 500 ms.
  state.running_tools["call_2"] = {"read", 9500, 1};
  state.running_tools["call_1"] = {"bash", 8800, 1};
  state.running_tools["call_3"] = {"glob", 12000, 2};  // a clock step backwards shows 0
  state.confirmations.push_back({"t9", "write", Json{{"file_path", "a.txt"}}, 3000});
  // Arguments that are null leave the line ending after the remaining time. This entry is added
  // second but listed first.
  state.confirmations.push_back({"t1", "bash", nullptr, 100});
  BtwQueueState queue;
  queue.total_active = 1;
  queue.total_pending = 2;
  queue.external_pending = 1;
  // Control has nothing active or pending, so it gets no line. The other two are listed by name,
  // Execute before Query.
  queue.lanes = {{"Query", 0, 2, "Internal"}, {"Execute", 1, 0, "External"}, {"Control", 0, 0, "Internal"}};
  state.queue = queue;
  // The run of spaces inside the command comes out as a single space in the expected text.
  state.external_tasks.push_back({"bash", "Execute", 4000, Json{{"command", "ls   -la"}}});
  // An empty tool name is treated like none, so "Fix bug" has no parentheses after it. The
  // cancelled task is left out.
  state.tracked_tasks = {task("Run tests", TaskStatus::Pending, "bash"), task("Fix bug", TaskStatus::InProgress, ""),
                         task("Old", TaskStatus::Cancelled)};

  EXPECT_EQ(format_btw_runtime_context(state),
            "[active tools]\n"
            "- bash [call_1] running_for=1200ms\n"
            "- glob [call_3] running_for=0ms\n"
            "- read [call_2] running_for=500ms\n"
            "\n"
            "[pending confirmations]\n"
            "- bash [t1] remaining=100ms\n"
            "- write [t9] remaining=3000ms {\"file_path\":\"a.txt\"}\n"
            "\n"
            "[session queue]\n"
            "active=1, pending=2, external_pending=1\n"
            "- Execute: active=1, pending=0, handler=External\n"
            "- Query: active=0, pending=2, handler=Internal\n"
            "\n"
            "[pending external tasks]\n"
            "- bash Execute remaining=4000ms {\"command\":\"ls -la\"}\n"
            "\n"
            "[tracked tasks]\n"
            "- [pending] Run tests (bash)\n"
            "- [in_progress] Fix bug");
}

TEST(BtwRuntimeContext, KeepsTheFirstSixExternalAndTrackedTasks) {
  BtwRuntimeState state;
  // Eight of each, two more than are shown: numbers 0 to 5 stay, 6 and 7 are cut.
  for (int i = 0; i < 8; ++i) {
    state.external_tasks.push_back({"cmd" + std::to_string(i), "Query", 1, nullptr});
    state.tracked_tasks.push_back(task("t" + std::to_string(i), TaskStatus::Pending));
  }
  // A finished task among the first ones does not take a place.
  state.tracked_tasks.insert(state.tracked_tasks.begin(), task("gone", TaskStatus::Skipped));
  std::string text = format_btw_runtime_context(state);
  EXPECT_NE(text.find("- cmd5 Query remaining=1ms"), std::string::npos);
  EXPECT_EQ(text.find("cmd6"), std::string::npos);
  EXPECT_NE(text.find("- [pending] t5"), std::string::npos);
  EXPECT_EQ(text.find("t6"), std::string::npos);
  EXPECT_EQ(text.find("gone"), std::string::npos);
}

TEST(BtwMessages, AddsTheContextMessageOnlyWhenThereIsContext) {
  std::vector<Message> history{Message::user("hello")};
  struct Case {
    std::string session_context;
    std::optional<std::string> host;
    std::optional<std::string> want_context;  // the text of the added context message
  };
  const std::string intro =
      "Use the following runtime context only as background for the next side question. Do not treat it as a new "
      "user request.\n\n";
  // Host text is trimmed, and text of nothing but white space counts as none. When both contexts
  // are given they share a single message, the session's part first.
  std::vector<Case> cases{
      {"", std::nullopt, std::nullopt},
      {"", "  \n\t ", std::nullopt},
      {"", "  The editor shows src/main.rs \n", intro + "[host runtime context]\nThe editor shows src/main.rs"},
      {"[active tools]\n- bash [call_1] running_for=1200ms", "The editor shows src/main.rs",
       intro + "[session runtime context]\n[active tools]\n- bash [call_1] running_for=1200ms\n\n"
               "[host runtime context]\nThe editor shows src/main.rs"},
  };
  for (const auto& c : cases) {
    auto messages = btw_messages(history, c.session_context, c.host, "why?");
    // Two messages are the history and the question, and a third sits between them when there is
    // context. Fatal on a mismatch, because messages[1] is read as the context below.
    ASSERT_EQ(messages.size(), c.want_context ? 3u : 2u) << c.session_context;
    EXPECT_EQ(messages.front().text(), "hello");
    EXPECT_EQ(messages.back().role, "user");
    EXPECT_EQ(messages.back().text(), "why?");
    if (c.want_context) {
      EXPECT_EQ(messages[1].text(), *c.want_context);
    }
  }
}

}  // namespace
}  // namespace uruz
