// Cancelling prompts from another thread while the model or a tool is busy,
// against the scripted provider server on 127.0.0.1 and a real bash child.
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "exec_fixture.hpp"
#include "log.hpp"

namespace uruz::testing {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// A model answer that never comes: comment lines of an event stream, until the
// client goes away.
Json endless_reply() {
  return Json{{"headers", {{"Content-Type", "text/event-stream"}}},
              {"endless", {{"chunk", ": still thinking\n\n"}, {"delay_ms", 100}}}};
}

// Runs `job` on its own thread; its outcome (the CodeError text, "" for success),
// or none when it has not ended after a minute.
std::optional<std::string> outcome_within_a_minute(std::function<void()> job) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto future = done->get_future();
  std::thread([job = std::move(job), done] {
    try {
      job();
      done->set_value("");
    } catch (const std::exception& e) {
      done->set_value(e.what());
    }
  }).detach();
  if (future.wait_for(60s) != std::future_status::ready) return std::nullopt;
  return future.get();
}

TEST(SessionCancel, WithNothingRunningGivesFalse) {
  ProviderSession s;
  log::LogCapture capture;
  EXPECT_FALSE(s.cancel());
  EXPECT_TRUE(capture.contains(log::Level::Debug, "No ongoing operation to cancel session_id=session-0123456789"));
}

TEST(SessionCancel, DuringAModelCallEndsTheRunAndTheNextPromptWorks) {
  ProviderSession s;
  s.provider.script(Json::array({text_reply("before"), endless_reply()}));
  s.f.send("first");
  log::LogCapture capture;
  std::thread canceller([&] {
    s.wait_for_request(2);
    EXPECT_TRUE(s.cancel());
  });
  auto outcome = outcome_within_a_minute([&] { s.f.send("never answered"); });
  canceller.join();
  ASSERT_TRUE(outcome) << "the cancelled run did not end";
  EXPECT_EQ(*outcome, "Operation cancelled by user");
  EXPECT_TRUE(capture.contains(log::Level::Info, "Cancelled ongoing operation session_id=session-0123456789"));
  // Nothing was answered, so nothing entered the history; the prompt is over.
  EXPECT_EQ(s.f.session->history().size(), 2u);
  EXPECT_FALSE(s.cancel());

  s.provider.script(Json::array({text_reply("after")}));
  EXPECT_EQ(s.f.send("again").text, "after");
  EXPECT_EQ(wire_shape(s.provider.requests()[2]), (Strings{"system", "user", "assistant", "user"}));
}

TEST(SessionCancel, DuringAToolCallClosesTheCallSoTheHistoryStaysValid) {
  ProviderSession s;
  s.provider.script(Json::array({tool_reply("call_1", "bash", {{"command", "touch started && sleep 30"}})}));
  const auto marker = s.f.ws.path / "started";
  std::thread canceller([&] {
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
    EXPECT_TRUE(s.cancel());
  });
  auto outcome = outcome_within_a_minute([&] { s.f.send("run the slow command"); });
  canceller.join();
  ASSERT_TRUE(outcome) << "the cancelled run did not end";
  EXPECT_EQ(*outcome, "Operation cancelled by user");

  // The call got an error result; the tool no longer counts as running.
  auto history = s.f.session->history();
  ASSERT_EQ(history.size(), 3u);
  const auto* result = history[2].content.at(0).as<ContentBlock::ToolResult>();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->tool_use_id, "call_1");
  EXPECT_EQ(result->is_error, true);
  EXPECT_TRUE(runtime::block_on(s.f.session->runtime_tracking()->snapshot()).empty());

  s.provider.script(Json::array({text_reply("ok then")}));
  EXPECT_EQ(s.f.send("what happened?").text, "ok then");
  EXPECT_EQ(wire_shape(s.provider.requests()[1]),
            (Strings{"system", "user", "assistant call:call_1", "tool answers:call_1", "user"}));
}

TEST(SessionCancel, ReachesStreamedAndAttachmentPrompts) {
  ProviderSession s;
  s.provider.script(Json::array({endless_reply(), endless_reply()}));

  PromptStream stream = runtime::block_on(s.f.session->stream("stream forever"));
  s.wait_for_request(1);
  EXPECT_TRUE(s.cancel());
  auto events = outcome_within_a_minute([&] { s.f.drain(std::move(stream)); });
  ASSERT_TRUE(events) << "the cancelled stream did not end";
  EXPECT_FALSE(s.cancel());

  std::thread canceller([&] {
    s.wait_for_request(2);
    EXPECT_TRUE(s.cancel());
  });
  auto outcome = outcome_within_a_minute([&] {
    runtime::block_on(s.f.session->send_with_attachments("look", {Attachment{"\x89PNG", "image/png"}}));
  });
  canceller.join();
  ASSERT_TRUE(outcome) << "the cancelled attachment run did not end";
  EXPECT_EQ(*outcome, "Operation cancelled by user");
  EXPECT_TRUE(s.f.session->history().empty());
}

}  // namespace
}  // namespace uruz::testing
