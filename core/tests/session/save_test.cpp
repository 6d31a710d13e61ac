// Writing a session into its store.
#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "exec_fixture.hpp"
#include "log.hpp"
#include "runtime/join_handle.hpp"
#include "store/file_session_store.hpp"
#include "tools/temp_dir.hpp"

namespace uruz::testing {
namespace {

// Gives the error's message, or an empty string when the save succeeds. Only CodeError is caught;
// another exception would fail the calling test.
std::string save_failure(ExecFixture& f) {
  try {
    runtime::block_on(f.session->save());
  } catch (const CodeError& e) {
    return e.what();
  }
  return "";
}

// Having no store is a valid setup, so saving does nothing and reports no error. When a store is
// there, its own message reaches the caller with nothing put in front of it.
TEST(SessionSave, WithoutAStoreSucceedsAndWithAFailingOneGivesTheStoresMessage) {
  // The script is empty because saving must not call the model.
  auto llm = std::make_shared<ScriptedClient>(std::vector<Step>{});
  ExecFixture none(llm, setup_with([](ExecSetup& e) { e.store = nullptr; }));
  log::LogCapture capture;
  EXPECT_EQ(save_failure(none), "");
  EXPECT_FALSE(capture.contains(log::Level::Debug, "saved"));

  ExecFixture failing(llm, setup_with([](ExecSetup& e) { e.store = std::make_shared<FailingStore>(); }));
  EXPECT_EQ(save_failure(failing), "disk full");
}

// Saves twice with a change between. The creation time must survive both saves, while the messages
// follow the session, even down to none.
TEST(SessionSave, KeepsTheCreationTimeAndWritesTheCurrentState) {
  auto llm = std::make_shared<ScriptedClient>(std::vector<Step>{Step{"one"}});
  SystemPromptSlots slots;
  slots.role = "You review code.";
  ExecFixture f(llm, setup_with([&](ExecSetup& e) { e.prompt_slots = slots; }));
  // A fixed time in the past, which a save that stamped the current time by mistake could not
  // produce.
  f.session->set_created_at(1600000000);
  runtime::block_on(f.session->send("hello"));
  log::LogCapture capture;
  EXPECT_EQ(save_failure(f), "");
  EXPECT_TRUE(capture.contains(log::Level::Debug, "Session session-0123456789 saved"));
  auto first = f.stored();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->created_at, 1600000000);
  EXPECT_EQ(first->messages.size(), 2u);
  EXPECT_EQ(first->total_usage.total_tokens, 15u);
  EXPECT_EQ(first->config.system_prompt, slots.build());
  EXPECT_TRUE(first->config.system_prompt->starts_with("You review code."));

  // Clearing empties the history, so the second save must replace the stored messages; merging
  // with the earlier record would leave the old two.
  runtime::block_on(f.session->send("/clear"));
  EXPECT_EQ(save_failure(f), "");
  auto second = f.stored();
  EXPECT_EQ(second->created_at, 1600000000);
  // Not strictly greater, since both saves can fall within the same second.
  EXPECT_GE(second->updated_at, first->updated_at);
  EXPECT_TRUE(second->messages.empty());
}

// Many saves of one session overlap, and an older snapshot must not overwrite a newer one. Since
// each task adds its message before it saves, the save that sees the latest history has them all,
// and its content must be what remains in the file.
TEST(SessionSave, ConcurrentSavesEndWithTheNewestState) {
  TempDir dir;
  auto store = runtime::block_on(FileSessionStore::create(dir.path()));
  auto llm = std::make_shared<ScriptedClient>(std::vector<Step>{});
  ExecFixture f(llm, setup_with([&](ExecSetup& e) { e.store = store; }));
  std::mutex changing;
  // Each task adds one message and saves: the file must end with all of them,
  // whichever save's write finishes last.
  auto add_and_save = [](AgentSessionPtr session, std::mutex& changing, int i) -> asio::awaitable<void> {
    {
      // Reading, appending and replacing are three steps, so two tasks could otherwise start from
      // the same history and one message would be lost. The block ends before the save: the lock
      // must not be held across a suspension, and the saves are meant to overlap.
      std::lock_guard lock(changing);
      auto history = session->history();
      history.push_back(Message::user(std::to_string(i)));
      session->replace_history(std::move(history));
    }
    co_await session->save();
  };
  for (int round = 0; round < 5; ++round) {
    std::vector<runtime::JoinHandle<void>> saves;
    for (int i = 0; i < 20; ++i) saves.push_back(runtime::spawn_joinable(add_and_save(f.session, changing, i)));
    // All twenty must be finished before the file is read, since any of them may be the last to
    // write.
    for (auto& save : saves) EXPECT_TRUE(runtime::block_on(save.join()));
    auto stored = f.stored();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->messages.size(), f.session->history().size()) << "round " << round;
  }
  // The rounds share one session and its history keeps growing: 5 rounds of 20 messages make 100.
  EXPECT_EQ(f.session->history().size(), 100u);
}

// The session file of the session below, with its changing parts marked.
constexpr std::string_view kGoldenFile = R"({
  "id": "session-0123456789",
  "config": {
    "name": "",
    "workspace": @WORKSPACE@,
    "system_prompt": @SYSTEM_PROMPT@,
    "max_context_length": 200000,
    "auto_compact": false,
    "auto_compact_threshold": 0.8,
    "storage_type": "file",
    "planning_enabled": false,
    "goal_tracking": false
  },
  "state": "Active",
  "messages": [
    {
      "role": "user",
      "content": [
        {
          "type": "text",
          "text": "say \"hi\"\n"
        }
      ]
    },
    {
      "role": "assistant",
      "content": [
        {
          "type": "tool_use",
          "id": "call-1",
          "name": "echo",
          "input": {
            "text": "hi"
          }
        }
      ]
    },
    {
      "role": "user",
      "content": [
        {
          "type": "tool_result",
          "tool_use_id": "call-1",
          "content": "echo:hi",
          "is_error": false
        }
      ]
    },
    {
      "role": "assistant",
      "content": [
        {
          "type": "text",
          "text": "Said it."
        }
      ]
    }
  ],
  "context_usage": {
    "used_tokens": 0,
    "max_tokens": 200000,
    "percent": 0.0,
    "turns": 0
  },
  "total_usage": {
    "prompt_tokens": 1000,
    "completion_tokens": 500,
    "total_tokens": 1500,
    "cache_read_tokens": null,
    "cache_write_tokens": null
  },
  "total_cost": 0.007500000000000001,
  "model_name": "openai/gpt-4o",
  "cost_records": [],
  "tool_names": @TOOL_NAMES@,
  "thinking_enabled": false,
  "thinking_budget": null,
  "created_at": -86400,
  "updated_at": @UPDATED_AT@,
  "tasks": []
})";

// Replaces the first occurrence of the marker. A missing marker fails the test by name and returns
// the text as it was, because calling replace with npos would throw and hide which marker it was.
std::string replaced(std::string text, const std::string& marker, const std::string& value) {
  const size_t at = text.find(marker);
  EXPECT_NE(at, std::string::npos) << marker;
  return at == std::string::npos ? text : text.replace(at, marker.size(), value);
}

// Pins the exact text of the file, including key order, indentation and number format. Values that
// depend on the machine or the moment are put in through markers; everything else must match as
// written, so a change to the format has to be made in the constant too.
TEST(SessionSave, WritesTheSessionFileByteForByte) {
  ScriptedProvider provider;
  // The tool call reports 10 and 5 tokens, so together with 990 and 495 the run comes to 1000 in
  // and 500 out. At the prices below that is 0.0025 plus 0.005 dollars; the last digits of the
  // stored cost are floating-point rounding.
  provider.script(Json::array({tool_reply("call-1", "echo", {{"text", "hi"}}), text_reply("Said it.", 990, 495)}));
  TempDir dir;
  auto store = runtime::block_on(FileSessionStore::create(dir.path()));
  // Dollars per million tokens: 1000 in at 2.5 and 500 out at 10.
  ExecFixture f(provider_client(provider), setup_with([&](ExecSetup& e) {
                  e.store = store;
                  e.gpt4o_extra = "    cost {\n      input = 2.5\n      output = 10\n    }";
                }));
  // One day before the epoch, so a negative time must be written as it is.
  f.session->set_created_at(-86400);
  f.send("say \"hi\"\n");
  // The session stamps its save with the precise system clock; std::time may read
  // a coarser clock that is still in the last second just after it has turned.
  const auto unix_seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The two clock readings enclose the save. The time found in the file can then be checked
  // against them before it is copied into the expected text.
  const int64_t before = unix_seconds();
  runtime::block_on(f.session->save());
  const int64_t after = unix_seconds();

  const std::string written = read_file(dir / "session-0123456789.json");
  const int64_t updated_at = session_data_from_text(written).updated_at;
  EXPECT_TRUE(before <= updated_at && updated_at <= after) << updated_at;
  // The tool names one per line, two levels in.
  std::string tool_names = OrderedJson(f.session->tool_names()).dump(2);
  // The list was dumped as a document of its own but sits one level deeper in the file, so every
  // line after the first gets two more spaces: items move from 2 to 4 and the closing bracket from
  // 0 to 2. The inserted spaces hold no newline, so the search always moves forward.
  for (size_t at = tool_names.find('\n'); at != std::string::npos; at = tool_names.find('\n', at + 1))
    tool_names.insert(at + 1, "  ");
  std::string want(kGoldenFile);
  // Dumping the value adds the quotes and escapes, which is why the markers stand without quotes.
  want = replaced(want, "@WORKSPACE@", OrderedJson(f.ws.path.string()).dump());
  want = replaced(want, "@SYSTEM_PROMPT@", OrderedJson(f.session->parts().config.prompt_slots.build()).dump());
  want = replaced(want, "@TOOL_NAMES@", tool_names);
  want = replaced(want, "@UPDATED_AT@", std::to_string(updated_at));
  EXPECT_EQ(written, want);
}

}  // namespace
}  // namespace uruz::testing
