// The engines of the meta-search by shortcut: "ddg", "brave", "wiki", "sogou",
// "360" and "so360", each with a client of its own and the service addresses
// given (the public services by default). Any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "search/engine.hpp"
#include "search/engines/html_parsers.hpp"
#include "search/engines/wikipedia.hpp"

namespace uruz::search {

struct EngineSites {
  std::string duckduckgo = kDuckDuckGoSite;
  std::string duckduckgo_main_host = kDuckDuckGoMainHost;
  std::string brave = kBraveSite;
  std::string sogou = kSogouSite;
  std::string so360 = kSo360Site;
  std::string wikipedia = kWikipediaSite;
};

// A new engine for `shortcut` (compared exactly), or nullptr for any other text.
// Throws Error when the engine's client cannot be built.
std::shared_ptr<Engine> engine_for_shortcut(std::string_view shortcut, const EngineSites& sites = {});

}  // namespace uruz::search
