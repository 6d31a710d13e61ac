// Proxies that page fetches of the meta-search may go through: one proxy's
// settings and a pool of them. Nothing fetches through a pool yet; it holds the
// list for the callers that build one (how a pool picks a proxy is for the fetch
// that first uses it to decide). A pool is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace uruz::search {

enum class ProxyProtocol { Http, Https, Socks5 };

struct ProxyConfig {
  std::string host;
  uint16_t port = 0;
  ProxyProtocol protocol = ProxyProtocol::Http;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

class ProxyPool {
 public:
  // A pool over `proxies`, enabled exactly when the list is not empty.
  static ProxyPool with_proxies(std::vector<ProxyConfig> proxies);

  ProxyPool(const ProxyPool&) = delete;
  ProxyPool& operator=(const ProxyPool&) = delete;

  bool enabled() const { return enabled_; }
  // A copy of the list.
  std::vector<ProxyConfig> proxies() const;

 private:
  explicit ProxyPool(std::vector<ProxyConfig> proxies);

  mutable std::shared_mutex mutex_;
  std::vector<ProxyConfig> proxies_;
  bool enabled_ = false;
};

}  // namespace uruz::search
