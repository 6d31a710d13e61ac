// Writing a session into its store.
#include <gtest/gtest.h>

#include "exec_fixture.hpp"
#include "log.hpp"

namespace uruz::testing {
namespace {

std::string save_failure(ExecFixture& f) {
  try {
    runtime::block_on(f.session->save());
  } catch (const CodeError& e) {
    return e.what();
  }
  return "";
}

TEST(SessionSave, WithoutAStoreSucceedsAndWithAFailingOneGivesTheStoresMessage) {
  auto llm = std::make_shared<ScriptedClient>(std::vector<Step>{});
  ExecFixture none(llm, setup_with([](ExecSetup& e) { e.store = nullptr; }));
  log::LogCapture capture;
  EXPECT_EQ(save_failure(none), "");
  EXPECT_FALSE(capture.contains(log::Level::Debug, "saved"));

  ExecFixture failing(llm, setup_with([](ExecSetup& e) { e.store = std::make_shared<FailingStore>(); }));
  EXPECT_EQ(save_failure(failing), "disk full");
}

TEST(SessionSave, KeepsTheCreationTimeAndWritesTheCurrentState) {
  auto llm = std::make_shared<ScriptedClient>(std::vector<Step>{Step{"one"}});
  SystemPromptSlots slots;
  slots.role = "You review code.";
  ExecFixture f(llm, setup_with([&](ExecSetup& e) { e.prompt_slots = slots; }));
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

  runtime::block_on(f.session->send("/clear"));
  EXPECT_EQ(save_failure(f), "");
  auto second = f.stored();
  EXPECT_EQ(second->created_at, 1600000000);
  EXPECT_GE(second->updated_at, first->updated_at);
  EXPECT_TRUE(second->messages.empty());
}

}  // namespace
}  // namespace uruz::testing
