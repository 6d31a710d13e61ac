// The built-in tool "web_search": sends one query to several web search engines
// at once and hands back their hits merged and ranked, as a numbered text list or
// as JSON. Every outcome, failures included, is a ToolOutput. Each call builds its
// own meta-search and engines, so calls share nothing and any number may run at
// once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "search/engine.hpp"
#include "search/proxy/proxy.hpp"
#include "tools/tool.hpp"

namespace uruz {

struct SearchConfig;

// A proxy address as the tool reads it: optional "socks5://", "https://" or
// "http://" (http when none), then host and port split at the last ":"; the port
// decimal, optionally after "+", at most 65535. Nothing when there is no port or
// it is not valid.
std::optional<search::ProxyConfig> parse_proxy_address(std::string_view text);

// The call's time limit in whole seconds: its "timeout" when that is a
// non-negative whole number, else `fallback`; at most 60.
uint64_t web_search_timeout(const Json& args, uint64_t fallback);

class WebSearchTool final : public Tool {
 public:
  // A new engine for a shortcut ("ddg", "brave", "wiki", "sogou", "360",
  // "so360"), or nullptr for any other text; it may throw when the engine cannot
  // be built, which makes the shortcut unavailable for that call.
  using EngineFactory = std::function<std::shared_ptr<search::Engine>(const std::string& shortcut)>;

  // Engines of the public services.
  static EngineFactory public_engines();

  // `config` (none without a `search` section) gives the default engines and time
  // limit.
  explicit WebSearchTool(std::shared_ptr<const SearchConfig> config = nullptr,
                         EngineFactory engines = public_engines());

  std::string name() const override;
  std::string description() const override;
  Json parameters() const override;
  asio::awaitable<ToolOutput> execute(Json args, ToolContext ctx) override;

 private:
  std::shared_ptr<const SearchConfig> config_;
  EngineFactory engines_;
};

}  // namespace uruz
