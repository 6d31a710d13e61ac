/*
 * Keeps a proxy list set at construction and hands out copies of it under a shared lock.
 */
#include "search/proxy/proxy.hpp"

#include <mutex>

namespace uruz::search {

// `enabled_` is declared after `proxies_`, so it tests the filled member, not the moved-from
// argument.
ProxyPool::ProxyPool(std::vector<ProxyConfig> proxies) : proxies_(std::move(proxies)), enabled_(!proxies_.empty()) {}

ProxyPool ProxyPool::with_proxies(std::vector<ProxyConfig> proxies) { return ProxyPool(std::move(proxies)); }

std::vector<ProxyConfig> ProxyPool::proxies() const {
  std::shared_lock lock(mutex_);
  return proxies_;
}

}  // namespace uruz::search
