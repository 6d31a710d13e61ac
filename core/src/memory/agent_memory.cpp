/*
 * Makes ids and builds memory items by chaining: `create` gives the item its id, and each `with_`
 * step changes that same temporary and passes it on.
 */
#include "memory/agent_memory.hpp"

#include <algorithm>
#include <mutex>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace uruz {

std::string new_uuid() {
  // One generator serves all callers, and it is not safe for concurrent use, hence the lock.
  static std::mutex mutex;
  static boost::uuids::random_generator generator;
  std::lock_guard lock(mutex);
  return boost::uuids::to_string(generator());
}

MemoryItem MemoryItem::create(std::string content) {
  MemoryItem item;
  item.id = new_uuid();
  item.content = std::move(content);
  return item;
}

MemoryItem&& MemoryItem::with_importance(float value) && {
  importance = std::clamp(value, 0.0f, 1.0f);
  return std::move(*this);
}

MemoryItem&& MemoryItem::with_tag(std::string tag) && {
  tags.push_back(std::move(tag));
  return std::move(*this);
}

MemoryItem&& MemoryItem::with_metadata(std::string key, std::string value) && {
  metadata[std::move(key)] = std::move(value);
  return std::move(*this);
}

}  // namespace uruz
