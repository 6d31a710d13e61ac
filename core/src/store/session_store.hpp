// Where sessions are kept between processes: the persistence interface a session
// saves itself through and `Agent::resume_session` loads from. Implementations are
// shared by reference count and used from any task at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace uruz {

struct SessionData;

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // Stores a copy of `data` under its id, replacing an earlier record. Throws Error.
  virtual boost::asio::awaitable<void> save(SessionData data) = 0;
  // The record stored under `id`, or none. Throws Error when it cannot be read.
  virtual boost::asio::awaitable<std::optional<SessionData>> load(std::string id) = 0;
  // Removes the record; a missing one is no error. Throws Error.
  virtual boost::asio::awaitable<void> remove(std::string id) = 0;
  // Ids of every stored record, in the store's own order. Throws Error.
  virtual boost::asio::awaitable<std::vector<std::string>> list() = 0;
  virtual boost::asio::awaitable<bool> exists(std::string id) = 0;
  // Succeeds when the store can be used; by default at once.
  virtual boost::asio::awaitable<void> health_check();
  // "file" or "memory".
  virtual std::string backend_name() const = 0;
};

using SessionStorePtr = std::shared_ptr<SessionStore>;

}  // namespace uruz
