// What a run needs of the long-term memory: recalling items similar to a text
// before the first turn, and remembering the outcome of each tool call. The memory
// subsystem implements it over a memory store; tests use fakes. Shared by
// reference count; safe to call from several tasks at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace uruz {

struct MemoryItem {
  std::string id;
  std::string content;
  float importance = 0.5f;
  std::vector<std::string> tags;
  std::map<std::string, std::string> metadata;
  // The rank the store gave the item when it was recalled.
  float relevance = 0.0f;

  // A new item with a fresh random id.
  static MemoryItem create(std::string content);
  MemoryItem&& with_importance(float value) &&;  // clamped to 0..1
  MemoryItem&& with_tag(std::string tag) &&;
  MemoryItem&& with_metadata(std::string key, std::string value) &&;
  float relevance_score() const { return relevance; }
};

class AgentMemory {
 public:
  virtual ~AgentMemory() = default;
  // At most `limit` items similar to `query`, in the store's order. Throws on failure.
  virtual boost::asio::awaitable<std::vector<MemoryItem>> recall_similar(std::string query, size_t limit) = 0;
  // Stores the item. Throws on failure.
  virtual boost::asio::awaitable<void> remember(MemoryItem item) = 0;
};

using AgentMemoryPtr = std::shared_ptr<AgentMemory>;

// A random version-4 UUID, hyphenated lower-case text.
std::string new_uuid();

}  // namespace uruz
