#include "session/running_prompts.hpp"

#include <gtest/gtest.h>

namespace uruz {
namespace {

TEST(RunningPrompts, CancelReachesEveryRunningPromptAndOnlyThem) {
  RunningPrompts prompts;
  EXPECT_FALSE(prompts.cancel_all());

  runtime::CancellationToken first, second, finished;
  auto a = prompts.enter(first);
  auto b = prompts.enter(second);
  { auto done = prompts.enter(finished); }
  EXPECT_EQ(prompts.running(), 2u);
  EXPECT_TRUE(prompts.cancel_all());
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_TRUE(second.is_cancelled());
  EXPECT_FALSE(finished.is_cancelled());

  // A prompt that ends removes its own token, not the other one.
  a.release();
  EXPECT_EQ(prompts.running(), 1u);
  b = RunningPrompts::Entry();
  EXPECT_EQ(prompts.running(), 0u);
  EXPECT_FALSE(prompts.cancel_all());
}

}  // namespace
}  // namespace uruz
