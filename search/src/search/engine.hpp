// One web search engine as the meta-search sees it: its settings and one
// asynchronous query. Engines are held as shared objects and serve concurrent
// queries from several tasks; they keep no state between queries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "search/search_error.hpp"
#include "search/search_query.hpp"
#include "search/search_result.hpp"

namespace uruz::search {

struct EngineConfig {
  std::string name;      // display name; the key of weights and health; the label in results
  std::string shortcut;  // matched against a query's `engines`
  std::vector<Category> categories;
  double weight = 1.0;      // ranking weight
  uint64_t timeout = 5;     // seconds one query may take
  bool enabled = true;      // a disabled engine is never selected
  bool paging = false;      // serves result pages beyond the first
  bool safesearch = false;  // honours safe search
};

class Engine {
 public:
  virtual ~Engine() = default;

  virtual const EngineConfig& config() const = 0;

  // The hits in the engine's own order, each made from url, title and content
  // alone. Fails with SearchError. Cancelling the wait abandons the query and
  // whatever transfer it has under way.
  virtual boost::asio::awaitable<std::vector<SearchResult>> search(std::shared_ptr<const SearchQuery> query) const = 0;

  virtual std::string name() const { return config().name; }
  virtual std::string shortcut() const { return config().shortcut; }
  virtual double weight() const { return config().weight; }
  virtual bool is_enabled() const { return config().enabled; }
};

}  // namespace uruz::search
