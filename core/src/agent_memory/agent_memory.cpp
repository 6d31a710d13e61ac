/*
 * Keeps an agent's memories by writing each new item to a shared store and then to a bounded
 * in-process queue, and answers recalls straight from the store. The success and failure recorders
 * only build an item and pass it to remember, so both take the same path and obey the same bound.
 * Each queue sits in a tier with its own read-write lock. A factory builds the object and, given a
 * prune policy and a non-zero interval, starts a background loop that shares the store and a
 * cancellation token with it; the destructor cancels that token.
 */
#include "agent_memory/agent_memory.hpp"

#include <algorithm>
#include <chrono>
#include <deque>

#include "log.hpp"
#include "memory_store/memory_store.hpp"
#include "runtime/async_lock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace uruz {

namespace {

// A period past which a prune would never come anyway; keeps the tick arithmetic
// of the steady clock from overflowing.
constexpr std::chrono::seconds kLongestPeriod{std::chrono::hours(24 * 365 * 100)};

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// Prunes `store` at whole multiples of `period` from the start until `released` is
// cancelled; ticks a long prune missed come at once, one prune each.
asio::awaitable<void> prune_task(std::shared_ptr<MemoryStore> store, PrunePolicy policy, std::chrono::seconds period,
                                 runtime::CancellationToken released) {
  const auto start = runtime::Clock::now();
  // Each deadline is counted from the start, not from the last prune, so a slow prune does not
  // shift later ones: with a period of 3600 s and a first prune lasting 100 s, the second is still
  // due at 7200 s.
  for (uint64_t tick = 1;; ++tick) {
    auto wait = runtime::sleep_until(start + period * tick);
    if (!co_await runtime::until_cancelled(std::move(wait), released)) co_return;
    try {
      // The prune is not raced against the token: once begun it runs to its end, and a
      // cancellation is noticed at the next wait.
      co_await store->prune(policy);
    } catch (const std::exception& e) {
      // A failed prune costs only its own tick; the loop goes on to the next one.
      log::warn("memory prune failed: {}", e.what());
    }
  }
}

}  // namespace

// Reads of the items hold the lock shared, changes hold it exclusively.
struct AgentMemory::Tier {
  runtime::AsyncRwLock lock;
  std::deque<MemoryItem> items;
};

void to_json(OrderedJson& out, const MemoryStats& stats) {
  out = OrderedJson::object();
  out["long_term_count"] = stats.long_term_count;
  out["short_term_count"] = stats.short_term_count;
  out["working_count"] = stats.working_count;
}

AgentMemory::AgentMemory(std::shared_ptr<MemoryStore> store, const MemoryConfig& config)
    : long_term_(std::move(store)),
      short_term_(std::make_shared<Tier>()),
      working_(std::make_shared<Tier>()),
      max_short_term_(config.max_short_term),
      max_working_(config.max_working),
      relevance_(config.relevance) {}

AgentMemory::~AgentMemory() { released_.cancel(); }

std::shared_ptr<AgentMemory> AgentMemory::with_config(std::shared_ptr<MemoryStore> store, const MemoryConfig& config) {
  // The private constructor rules out std::make_shared. The store is copied here because the prune
  // task takes the original pointer below.
  std::shared_ptr<AgentMemory> memory(new AgentMemory(store, config));
  if (config.prune_policy) {
    if (config.prune_interval_secs == 0) {
      log::warn("Memory prune interval is 0 seconds — no prune task is started");
    } else {
      // Compared as unsigned before the conversion, so a huge setting cannot overflow the signed
      // seconds. 3600 passes unchanged; anything above 3,153,600,000 becomes that limit.
      const auto period = config.prune_interval_secs > static_cast<uint64_t>(kLongestPeriod.count())
                              ? kLongestPeriod
                              : std::chrono::seconds(config.prune_interval_secs);
      // The task gets the store and the token but not the memory: a shared pointer to the memory
      // would keep it alive, and the destructor that ends the task would never run.
      runtime::spawn(prune_task(std::move(store), *config.prune_policy, period, memory->released_));
    }
  }
  return memory;
}

asio::awaitable<void> AgentMemory::remember(MemoryItem item) {
  co_await long_term_->store(item);
  auto guard = co_await short_term_->lock.write();
  short_term_->items.push_back(std::move(item));
  // One pop is enough, since each call adds one item under the same write lock. With a bound of 2
  // and items a and b, adding c makes three and a leaves; with a bound of 0 the new item leaves at
  // once.
  if (short_term_->items.size() > max_short_term_) short_term_->items.pop_front();
}

asio::awaitable<void> AgentMemory::remember_success(std::string prompt, std::vector<std::string> tools,
                                                    std::string result) {
  // Built before the prompt is moved into the metadata below, as a moved-from string could not be
  // formatted.
  std::string content = fmt::format("Success: {}\nTools: {}\nResult: {}", prompt, join(tools, ", "), result);
  MemoryItem item =
      MemoryItem::create(std::move(content)).with_importance(0.8f).with_tag("success").with_tag("pattern");
  item.memory_type = MemoryType::Procedural;
  item = std::move(item).with_metadata("prompt", std::move(prompt)).with_metadata("tools", join(tools, ","));
  co_await remember(std::move(item));
}

asio::awaitable<void> AgentMemory::remember_failure(std::string prompt, std::string error,
                                                    std::vector<std::string> tools) {
  std::string content = fmt::format("Failure: {}\nError: {}\nAttempted tools: {}", prompt, error, join(tools, ", "));
  MemoryItem item = MemoryItem::create(std::move(content)).with_importance(0.9f).with_tag("failure").with_tag("avoid");
  item.memory_type = MemoryType::Episodic;
  item = std::move(item).with_metadata("prompt", std::move(prompt)).with_metadata("error", std::move(error));
  co_await remember(std::move(item));
}

asio::awaitable<std::vector<MemoryItem>> AgentMemory::recall_similar(std::string query, uint64_t limit) {
  co_return co_await long_term_->search(std::move(query), limit);
}

asio::awaitable<std::vector<MemoryItem>> AgentMemory::recall_by_tags(std::vector<std::string> tags, uint64_t limit) {
  co_return co_await long_term_->search_by_tags(std::move(tags), limit);
}

asio::awaitable<std::vector<MemoryItem>> AgentMemory::get_recent(uint64_t limit) {
  co_return co_await long_term_->get_recent(limit);
}

namespace {
// The coroutine holds its own pointer to the tier, so the tier stays alive while the lock is
// awaited.
asio::awaitable<std::vector<MemoryItem>> copy_of(std::shared_ptr<AgentMemory::Tier> tier) {
  auto guard = co_await tier->lock.read();
  co_return std::vector<MemoryItem>(tier->items.begin(), tier->items.end());
}

asio::awaitable<void> empty(std::shared_ptr<AgentMemory::Tier> tier) {
  auto guard = co_await tier->lock.write();
  tier->items.clear();
}
}  // namespace

asio::awaitable<std::vector<MemoryItem>> AgentMemory::get_working() { co_return co_await copy_of(working_); }
asio::awaitable<void> AgentMemory::clear_working() { co_await empty(working_); }
asio::awaitable<std::vector<MemoryItem>> AgentMemory::get_short_term() { co_return co_await copy_of(short_term_); }
asio::awaitable<void> AgentMemory::clear_short_term() { co_await empty(short_term_); }

asio::awaitable<MemoryStats> AgentMemory::stats() {
  MemoryStats stats;
  // An item remembered between this count and the locks below shows in the short-term count but
  // not in this one.
  stats.long_term_count = co_await long_term_->count();
  // Only here are both tier locks held at once. Other code that needs both must also take
  // short-term first, or two tasks could wait on each other.
  auto short_guard = co_await short_term_->lock.read();
  auto working_guard = co_await working_->lock.read();
  stats.short_term_count = short_term_->items.size();
  stats.working_count = working_->items.size();
  working_guard.release();
  short_guard.release();
  co_return stats;
}

}  // namespace uruz
