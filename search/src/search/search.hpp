// The meta-search front: a list of engines, a search-wide time limit, the weights
// the aggregator ranks by and the engines' health. One search sends the query to
// every selected engine at once, each under its own time limit and all under the
// search-wide one, waits for every outcome and merges the hits. Failed and
// timed-out engines are listed, never fatal, and count against their health.
//
// Fill a Search (add_engine) before searching; any number of searches may then
// run at once from any threads, and the Search must outlive each of them.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "search/aggregator.hpp"
#include "search/engine.hpp"
#include "search/health_monitor.hpp"
#include "search/search_query.hpp"
#include "search/search_result.hpp"

namespace uruz::search {

class Search {
 public:
  // No engines, a time limit of 5 seconds, no weights; `health` suspends engines
  // (by default for 60 seconds after 3 consecutive failures).
  explicit Search(HealthMonitor health = HealthMonitor());

  // Appends the engine and stores its weight under its name (replacing the weight
  // of an engine added before under that name). Adding an engine twice runs it twice.
  void add_engine(std::shared_ptr<Engine> engine);

  // The engines a search with `query` would run, in the order they were added:
  // enabled, not suspended, and either named by the query's shortcuts (exactly)
  // or, when it names none, serving one of its categories.
  std::vector<std::shared_ptr<Engine>> select_engines(const SearchQuery& query) const;

  // Fails with SearchError `NoEngines` when no engine was added, `InvalidQuery`
  // when the query text is only white space; no engine is asked then. An engine
  // still running when its own limit or the search-wide one runs out is abandoned
  // (its transfer cancelled) and listed as "timed out". Cancelling the wait
  // abandons every engine query and records no health.
  boost::asio::awaitable<SearchResults> search(SearchQuery query) const;

  std::vector<std::shared_ptr<Engine>> engines;
  // Bounds the whole search: engines still running when it ends are abandoned.
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
  Aggregator aggregator;

 private:
  mutable std::mutex health_mutex_;
  mutable HealthMonitor health_;
};

}  // namespace uruz::search
