// The agent's memory in three tiers: a long-term tier that is any memory store
// (every item remembered goes there first), a bounded short-term tier of the most
// recent items, oldest first, and a working tier. It records the agent's successes
// and failures as items with fixed texts, recalls past items by text, by tags or by
// age, and reports the size of each tier. With a prune policy it keeps the store
// within bounds through a periodic task, which ends when the memory is released.
//
// Shared by reference count (the session and every loop built from it); every
// operation may run from several tasks at once. No tier lock is held while the
// store is waited on. Store errors pass to the caller unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_memory/memory_config.hpp"
#include "json/json.hpp"
#include "memory_store/memory_item.hpp"
#include "runtime/cancellation.hpp"

namespace uruz {

class MemoryStore;

struct MemoryStats {
  uint64_t long_term_count = 0;
  uint64_t short_term_count = 0;
  uint64_t working_count = 0;
};

// "long_term_count", "short_term_count", "working_count".
void to_json(OrderedJson& out, const MemoryStats& stats);

class AgentMemory {
 public:
  // The three tiers over `store`. With a prune policy the prune task starts on the
  // runtime, pruning every `prune_interval_secs` (the first prune one period after
  // the start); an interval of 0 starts no task and says so in a warning.
  static std::shared_ptr<AgentMemory> with_config(std::shared_ptr<MemoryStore> store, const MemoryConfig& config);
  ~AgentMemory();
  AgentMemory(const AgentMemory&) = delete;
  AgentMemory& operator=(const AgentMemory&) = delete;

  // Stores a copy in the long-term tier, then appends the item to the short-term
  // tier, dropping its oldest item past the bound. A failed store leaves the
  // short-term tier as it was.
  boost::asio::awaitable<void> remember(MemoryItem item);
  // "Success: {prompt}\nTools: {tools, joined by ", "}\nResult: {result}",
  // importance 0.8, tags "success" and "pattern", procedural; metadata "prompt" and
  // "tools" (joined by ",").
  boost::asio::awaitable<void> remember_success(std::string prompt, std::vector<std::string> tools, std::string result);
  // "Failure: {prompt}\nError: {error}\nAttempted tools: {tools, joined by ", "}",
  // importance 0.9, tags "failure" and "avoid", episodic; metadata "prompt" and
  // "error".
  boost::asio::awaitable<void> remember_failure(std::string prompt, std::string error, std::vector<std::string> tools);

  // The long-term store's search, tag search and recent list, unchanged.
  boost::asio::awaitable<std::vector<MemoryItem>> recall_similar(std::string query, uint64_t limit);
  boost::asio::awaitable<std::vector<MemoryItem>> recall_by_tags(std::vector<std::string> tags, uint64_t limit);
  boost::asio::awaitable<std::vector<MemoryItem>> get_recent(uint64_t limit);

  // Copies of the in-memory tiers (short-term oldest first), and emptying them;
  // neither touches the long-term store.
  boost::asio::awaitable<std::vector<MemoryItem>> get_working();
  boost::asio::awaitable<void> clear_working();
  boost::asio::awaitable<std::vector<MemoryItem>> get_short_term();
  boost::asio::awaitable<void> clear_short_term();

  // The store's count first, then the two tier sizes.
  boost::asio::awaitable<MemoryStats> stats();

  const std::shared_ptr<MemoryStore>& long_term() const { return long_term_; }
  uint64_t max_short_term() const { return max_short_term_; }
  uint64_t max_working() const { return max_working_; }
  const RelevanceConfig& relevance() const { return relevance_; }

  struct Tier;

 private:
  AgentMemory(std::shared_ptr<MemoryStore> store, const MemoryConfig& config);

  std::shared_ptr<MemoryStore> long_term_;
  std::shared_ptr<Tier> short_term_;
  std::shared_ptr<Tier> working_;
  uint64_t max_short_term_;
  uint64_t max_working_;
  RelevanceConfig relevance_;
  // Cancelled when the memory goes: ends the prune task.
  runtime::CancellationToken released_;
};

using AgentMemoryPtr = std::shared_ptr<AgentMemory>;

}  // namespace uruz
