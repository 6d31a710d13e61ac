// A session store that keeps copies of the records in memory, for hosts that do
// not want files and for tests. Callers only ever receive copies. Any task.
#pragma once

#include <map>
#include <string>

#include "runtime/async_lock.hpp"
#include "store/session_data.hpp"
#include "store/session_store.hpp"

namespace uruz {

class MemorySessionStore final : public SessionStore {
 public:
  MemorySessionStore() = default;

  boost::asio::awaitable<void> save(SessionData data) override;
  boost::asio::awaitable<std::optional<SessionData>> load(std::string id) override;
  boost::asio::awaitable<void> remove(std::string id) override;
  boost::asio::awaitable<std::vector<std::string>> list() override;
  boost::asio::awaitable<bool> exists(std::string id) override;
  std::string backend_name() const override { return "memory"; }

 private:
  runtime::AsyncRwLock lock_;
  std::map<std::string, SessionData> records_;  // guarded by lock_
};

}  // namespace uruz
