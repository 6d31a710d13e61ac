/*
 * Checks an AgentMemory against an in-memory store that can be told to fail. Most tests build a
 * Memory, drive its coroutines to their end with runtime::block_on, then compare what the store
 * received with what the short-term list holds. The store and the memory share one FakeStore
 * through a shared_ptr, so a test can set a failure flag between calls and read the stored items
 * directly. The last test waits on real time instead: it polls the store until the background
 * prune has run twice, then uses the pointer's use count to see that the task has let go.
 */
#include "agent_memory/agent_memory.hpp"

#include <array>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "error.hpp"
#include "log.hpp"
#include "memory_store/memory_store.hpp"
#include "runtime/runtime.hpp"

namespace uruz {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Keeps items in a list; each operation can be made to fail, and prunes are timed.
class FakeStore final : public MemoryStore {
 public:
  asio::awaitable<void> store(MemoryItem item) override {
    std::lock_guard lock(mutex);
    // Throws before the push, so a failed store leaves the items as they were.
    if (fail_store) throw Error("disk full");
    items.push_back(std::move(item));
    co_return;
  }
  asio::awaitable<std::optional<MemoryItem>> retrieve(std::string) override { co_return std::nullopt; }
  // The query is recorded but does not filter, and the limit is ignored: the caller gets every
  // item.
  asio::awaitable<std::vector<MemoryItem>> search(std::string query, uint64_t) override {
    std::lock_guard lock(mutex);
    queries.push_back(query);
    co_return items;
  }
  asio::awaitable<std::vector<MemoryItem>> search_by_tags(std::vector<std::string>, uint64_t) override {
    co_return items;
  }
  asio::awaitable<std::vector<MemoryItem>> get_recent(uint64_t) override {
    std::lock_guard lock(mutex);
    co_return items;
  }
  asio::awaitable<std::vector<MemoryItem>> get_important(float, uint64_t) override { co_return items; }
  asio::awaitable<void> remove(std::string) override { co_return; }
  asio::awaitable<void> clear() override { co_return; }
  asio::awaitable<uint64_t> count() override {
    std::lock_guard lock(mutex);
    if (fail_count) throw Error("count failed");
    co_return items.size();
  }
  asio::awaitable<uint64_t> prune(PrunePolicy) override {
    std::lock_guard lock(mutex);
    // The time is recorded before the throw, so the failed first attempt counts in prune_count()
    // too. On the second call the size is 2 and the prune succeeds.
    prunes.push_back(std::chrono::steady_clock::now());
    if (prunes.size() == 1) throw Error("index locked");
    co_return 0;
  }

  size_t prune_count() {
    std::lock_guard lock(mutex);
    return prunes.size();
  }

  std::mutex mutex;
  std::vector<MemoryItem> items;
  Strings queries;
  std::vector<std::chrono::steady_clock::time_point> prunes;
  bool fail_store = false;
  bool fail_count = false;
};

struct Memory {
  // Members are initialised in declaration order, so store exists by the time memory is built from
  // it. Swapping the two declarations would hand over an unset pointer.
  explicit Memory(MemoryConfig config = {}) : memory(AgentMemory::with_config(store, config)) {}
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<AgentMemory> memory;
};

TEST(AgentMemory, SuccessAndFailureItems) {
  struct Case {
    const char* name;
    bool success;
    Strings tools;
    std::string content;
    float importance;
    Strings tags;
    MemoryType type;
    std::map<std::string, std::string> metadata;
  };
  const std::vector<Case> cases = {
      {"success",
       true,
       {"read", "bash"},
       "Success: fix it\nTools: read, bash\nResult: done",
       0.8f,
       {"success", "pattern"},
       MemoryType::Procedural,
       {{"prompt", "fix it"}, {"tools", "read,bash"}}},
      {"success without tools",
       true,
       {},
       "Success: fix it\nTools: \nResult: done",
       0.8f,
       {"success", "pattern"},
       MemoryType::Procedural,
       {{"prompt", "fix it"}, {"tools", ""}}},
      {"failure",
       false,
       {"bash", "edit"},
       "Failure: fix it\nError: boom\nAttempted tools: bash, edit",
       0.9f,
       {"failure", "avoid"},
       MemoryType::Episodic,
       {{"prompt", "fix it"}, {"error", "boom"}}},
      {"failure without tools",
       false,
       {},
       "Failure: fix it\nError: boom\nAttempted tools: ",
       0.9f,
       {"failure", "avoid"},
       MemoryType::Episodic,
       {{"prompt", "fix it"}, {"error", "boom"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new memory for each case, so one item in the store is exactly what this case wrote.
    Memory m;
    if (c.success) {
      runtime::block_on(m.memory->remember_success("fix it", c.tools, "done"));
    } else {
      runtime::block_on(m.memory->remember_failure("fix it", "boom", c.tools));
    }
    // Stops here if nothing was stored, since the next line reads the first element.
    ASSERT_EQ(m.store->items.size(), 1u);
    const MemoryItem& item = m.store->items[0];
    EXPECT_EQ(item.content, c.content);
    // An exact float comparison: it holds because both sides are the same float value, such as
    // 0.8f, with no arithmetic in between.
    EXPECT_EQ(item.importance, c.importance);
    EXPECT_EQ(item.tags, c.tags);
    EXPECT_EQ(item.memory_type, c.type);
    EXPECT_EQ(item.metadata, c.metadata);
    EXPECT_EQ(item.id.size(), 36u);
    auto short_term = runtime::block_on(m.memory->get_short_term());
    ASSERT_EQ(short_term.size(), 1u);
    // Both places must hold the same item, not two items with separate ids.
    EXPECT_EQ(short_term[0].id, item.id);
  }
}

TEST(AgentMemory, ShortTermKeepsTheNewestUpToItsBound) {
  Memory m;
  // Items "0" to "100" are 101, one more than the default bound, so exactly one falls out: the
  // oldest, "0". The store keeps it.
  for (int i = 0; i < 101; ++i) runtime::block_on(m.memory->remember(MemoryItem::create(std::to_string(i))));
  auto short_term = runtime::block_on(m.memory->get_short_term());
  ASSERT_EQ(short_term.size(), 100u);
  EXPECT_EQ(short_term.front().content, "1");
  EXPECT_EQ(short_term.back().content, "100");
  EXPECT_EQ(m.store->items.front().content, "0");
  auto stats = runtime::block_on(m.memory->stats());
  EXPECT_EQ(stats.long_term_count, 101u);
  EXPECT_EQ(stats.short_term_count, 100u);
  EXPECT_EQ(stats.working_count, 0u);

  // After clearing it the store still has every item.
  runtime::block_on(m.memory->clear_short_term());
  runtime::block_on(m.memory->clear_working());
  EXPECT_TRUE(runtime::block_on(m.memory->get_short_term()).empty());
  EXPECT_TRUE(runtime::block_on(m.memory->get_working()).empty());
  // Asks for 10 but gets 101, as the fake ignores the limit; the point is that clearing did not
  // reach the store.
  EXPECT_EQ(runtime::block_on(m.memory->get_recent(10)).size(), 101u);

  MemoryConfig none;
  // A bound of zero must still write to the store and leave the short-term list empty, rather than
  // keep the newest item.
  none.max_short_term = 0;
  Memory zero(none);
  runtime::block_on(zero.memory->remember(MemoryItem::create("kept")));
  EXPECT_EQ(zero.store->items.size(), 1u);
  EXPECT_TRUE(runtime::block_on(zero.memory->get_short_term()).empty());
}

TEST(AgentMemory, StoreErrorsPassThroughAndTouchNothing) {
  Memory m;
  runtime::block_on(m.memory->remember(MemoryItem::create("one")));
  m.store->fail_store = true;
  try {
    runtime::block_on(m.memory->remember_success("p", {"read"}, "r"));
    ADD_FAILURE() << "stored";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
  // Still 1, from the first item: the item whose store failed was not added to the short-term
  // list.
  EXPECT_EQ(runtime::block_on(m.memory->stats()).short_term_count, 1u);
  m.store->fail_count = true;
  // The long-term count comes from the store's count(), so its error surfaces through stats().
  EXPECT_THROW(runtime::block_on(m.memory->stats()), Error);

  // Recalls are the store's, with the same arguments.
  m.store->fail_count = false;
  auto found = runtime::block_on(m.memory->recall_similar("query text", 5));
  EXPECT_EQ(m.store->queries, Strings{"query text"});
  EXPECT_EQ(found.size(), 1u);
  OrderedJson stats;
  to_json(stats, runtime::block_on(m.memory->stats()));
  // Compared as text, so the order of the keys is fixed as well as their values.
  EXPECT_EQ(to_text(stats), R"({"long_term_count":1,"short_term_count":1,"working_count":0})");
}

TEST(AgentMemory, PruneTaskRunsEachPeriodUntilTheMemoryGoes) {
  log::LogCapture logs;
  MemoryConfig config;
  config.prune_policy = PrunePolicy{};
  config.prune_interval_secs = 1;
  auto store = std::make_shared<FakeStore>();
  // Taken before the memory is made, so the task cannot have started earlier and the lower bounds
  // below hold.
  const auto started = std::chrono::steady_clock::now();
  auto memory = AgentMemory::with_config(store, config);
  // The first prune fails and is logged; the next tick prunes again.
  for (int i = 0; i < 1000 && store->prune_count() < 2; ++i) std::this_thread::sleep_for(10ms);
  // The wait above gives up after 1000 steps of 10 ms, about ten seconds, and this then fails
  // instead of hanging.
  ASSERT_GE(store->prune_count(), 2u);
  {
    // The task is still alive and may be adding to the list from another thread.
    std::lock_guard lock(store->mutex);
    // A full period passes before the first prune; none runs at the start.
    EXPECT_GE(store->prunes[0] - started, 1s);
    EXPECT_GE(store->prunes[1] - started, 2s);
  }
  EXPECT_TRUE(logs.contains(log::Level::Warn, "memory prune failed: index locked"));
  // Released, the memory takes its task along, and the task its hold on the store.
  memory.reset();
  // The task may let go a little after the reset, so this waits up to about five seconds for the
  // count to fall to the test's own pointer.
  for (int i = 0; i < 500 && store.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(store.use_count(), 1);

  // No period, no task.
  config.prune_interval_secs = 0;
  auto idle = AgentMemory::with_config(store, config);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "no prune task"));
  // One pointer is the test's and one belongs to the idle memory; a running task would add its own
  // hold.
  EXPECT_EQ(store.use_count(), 2);
}

}  // namespace
}  // namespace uruz
