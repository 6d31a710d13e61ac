/*
 * Supplies the health check for stores that do not override it, such as `MemorySessionStore`.
 */
#include "store/session_store.hpp"

namespace uruz {

boost::asio::awaitable<void> SessionStore::health_check() { co_return; }

}  // namespace uruz
