// The interface of a long-term memory store: it keeps `MemoryItem`s, gives them
// back by id, finds them by text, by tags, by age or by importance, removes them
// one by one or all at once, counts them and prunes them by a policy. Shared by
// reference count; every operation may run from several tasks at once. Failures
// throw `Error` (a message over its causes) or the reading error of an item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "memory_store/memory_item.hpp"

namespace uruz {

class MemoryStore {
 public:
  virtual ~MemoryStore() = default;

  virtual boost::asio::awaitable<void> store(MemoryItem item) = 0;
  // None when nothing is stored under the id.
  virtual boost::asio::awaitable<std::optional<MemoryItem>> retrieve(std::string id) = 0;
  // Items whose text holds `query`, most relevant first; at most `limit`.
  virtual boost::asio::awaitable<std::vector<MemoryItem>> search(std::string query, uint64_t limit) = 0;
  // Items with at least one of `tags`, most relevant first.
  virtual boost::asio::awaitable<std::vector<MemoryItem>> search_by_tags(std::vector<std::string> tags,
                                                                         uint64_t limit) = 0;
  // Newest first.
  virtual boost::asio::awaitable<std::vector<MemoryItem>> get_recent(uint64_t limit) = 0;
  // Items of at least `threshold` importance, most important first.
  virtual boost::asio::awaitable<std::vector<MemoryItem>> get_important(float threshold, uint64_t limit) = 0;
  // Removes the item; an id never stored is no error.
  virtual boost::asio::awaitable<void> remove(std::string id) = 0;
  virtual boost::asio::awaitable<void> clear() = 0;
  virtual boost::asio::awaitable<uint64_t> count() = 0;
  // The number of ids removed.
  virtual boost::asio::awaitable<uint64_t> prune(PrunePolicy policy) = 0;
};

}  // namespace uruz
