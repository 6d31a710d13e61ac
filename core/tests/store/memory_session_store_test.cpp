// The in-memory session store hands out and keeps copies, never shared records.
#include "store/memory_session_store.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace uruz {
namespace {

TEST(MemorySessionStore, KeepsCopiesThatCallersCannotChange) {
  MemorySessionStore store;
  EXPECT_TRUE(runtime::block_on(store.list()).empty());
  SessionData data;
  data.id = "s";
  data.messages.push_back(Message::user("first"));
  runtime::block_on(store.save(data));
  // Changing the caller's record, or a loaded copy, leaves the stored one alone.
  data.messages[0] = Message::user("changed");
  data.messages.push_back(Message::user("more"));
  auto loaded = runtime::block_on(store.load("s"));
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->messages.size(), 1u);
  EXPECT_EQ(loaded->messages[0].text(), "first");
  loaded->messages.clear();
  EXPECT_EQ(runtime::block_on(store.load("s"))->messages.size(), 1u);

  runtime::block_on(store.save(data));
  EXPECT_EQ(runtime::block_on(store.load("s"))->messages.size(), 2u);
  EXPECT_EQ(runtime::block_on(store.list()), std::vector<std::string>{"s"});
  EXPECT_TRUE(runtime::block_on(store.exists("s")));
  runtime::block_on(store.remove("s"));
  runtime::block_on(store.remove("never"));
  EXPECT_FALSE(runtime::block_on(store.exists("s")));
  EXPECT_FALSE(runtime::block_on(store.load("s")));
  EXPECT_EQ(store.backend_name(), "memory");
}

}  // namespace
}  // namespace uruz
