// Test engines: each answers with scripted hits or a scripted failure, after an
// optional delay, and counts the queries it was asked and the ones abandoned
// while it waited.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>

#include "runtime/cancellation.hpp"
#include "runtime/time.hpp"
#include "search/engine.hpp"

namespace uruz::search::testing {

struct EngineCalls {
  std::atomic<int> started{0};
  std::atomic<int> abandoned{0};
};

class ScriptedEngine final : public Engine {
 public:
  ScriptedEngine(std::string name, std::string shortcut) {
    config_.name = std::move(name);
    config_.shortcut = std::move(shortcut);
    config_.categories = {Category::General};
  }

  const EngineConfig& config() const override { return config_; }

  boost::asio::awaitable<std::vector<SearchResult>> search(
      std::shared_ptr<const SearchQuery> /*query*/) const override {
    ++calls->started;
    if (on_start) on_start->cancel();
    try {
      if (wait_for) co_await wait_for->cancelled();
      if (delay.count() > 0) co_await runtime::sleep(delay);
    } catch (const boost::system::system_error&) {
      ++calls->abandoned;
      throw;
    }
    if (failure) throw SearchError::http(*failure);
    co_return hits;
  }

  EngineConfig config_;
  std::vector<SearchResult> hits;
  std::optional<std::string> failure;  // thrown as an `Http` error
  std::chrono::milliseconds delay{0};
  // Cancelled when a query starts; waited for before answering.
  std::optional<runtime::CancellationToken> on_start;
  std::optional<runtime::CancellationToken> wait_for;
  std::shared_ptr<EngineCalls> calls = std::make_shared<EngineCalls>();
};

inline std::shared_ptr<ScriptedEngine> scripted(std::string name, std::string shortcut,
                                                std::vector<std::string> urls = {}) {
  auto engine = std::make_shared<ScriptedEngine>(std::move(name), std::move(shortcut));
  for (auto& url : urls) engine->hits.push_back(SearchResult::hit(url, "title of " + url, "about " + url));
  return engine;
}

}  // namespace uruz::search::testing
