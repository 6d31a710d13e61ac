/*
 * Keeps session records in a map behind an asynchronous reader-writer lock: saving and removing
 * take the write side, lookups and listing share the read side. Each guard lives until its
 * coroutine ends, so results are copied out under the lock.
 */
#include "store/memory_session_store.hpp"

namespace uruz {

boost::asio::awaitable<void> MemorySessionStore::save(SessionData data) {
  auto guard = co_await lock_.write();
  // Copied first, because the next line moves `data` while the key is still needed.
  std::string id = data.id;
  records_.insert_or_assign(std::move(id), std::move(data));
}

boost::asio::awaitable<std::optional<SessionData>> MemorySessionStore::load(std::string id) {
  auto guard = co_await lock_.read();
  auto it = records_.find(id);
  if (it == records_.end()) co_return std::nullopt;
  co_return it->second;
}

boost::asio::awaitable<void> MemorySessionStore::remove(std::string id) {
  auto guard = co_await lock_.write();
  records_.erase(id);
}

boost::asio::awaitable<std::vector<std::string>> MemorySessionStore::list() {
  auto guard = co_await lock_.read();
  std::vector<std::string> ids;
  ids.reserve(records_.size());
  for (const auto& [id, record] : records_) ids.push_back(id);
  co_return ids;
}

boost::asio::awaitable<bool> MemorySessionStore::exists(std::string id) {
  auto guard = co_await lock_.read();
  co_return records_.contains(id);
}

}  // namespace uruz
