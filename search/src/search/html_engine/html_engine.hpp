// An engine that scrapes a search service's HTML result page: the parser builds
// the request address, the fetcher gets the page, the parser reads the hits off
// it on the blocking pool, where a query whose time runs out leaves it: the parse
// stops at its next step and its hits are dropped. The parser is a plain value
// type (HtmlParser below), so each service costs no virtual calls; engines keep
// no state between queries and serve any number of them at once.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"
#include "search/engine.hpp"
#include "search/fetcher_http/http_fetcher.hpp"
#include "search/fetcher_http/page_fetcher.hpp"
#include "search/html_engine/css_selector.hpp"

namespace uruz::search {

// A service's result page: its engine settings, the address that asks for a
// query's results, and the hits read off the page (in page order; throws
// SearchError `Parse` when a selector of the parser does not compile, and
// operation_aborted once `stop` is cancelled).
template <class P>
concept HtmlParser = requires(const P parser, const SearchQuery& query, std::string_view page,
                              const runtime::CancellationToken& stop) {
  { P::default_config() } -> std::same_as<EngineConfig>;
  { parser.build_url(query) } -> std::same_as<std::string>;
  { parser.parse(page, stop) } -> std::same_as<std::vector<SearchResult>>;
};

// The selector compiled, or SearchError `Parse` with "Invalid CSS selector
// '{text}': {reason}".
CssSelector compile_selector(std::string_view text);

template <HtmlParser P>
class HtmlEngine final : public Engine {
 public:
  // Over a new HttpFetcher of its own, with the parser's default settings; throws
  // as HttpFetcher does.
  HtmlEngine() : HtmlEngine(std::make_shared<HttpFetcher>(), P()) {}
  HtmlEngine(std::shared_ptr<const PageFetcher> fetcher, P parser)
      : config_(P::default_config()), fetcher_(std::move(fetcher)), parser_(std::move(parser)) {}

  const EngineConfig& config() const override { return config_; }

  // Fails with the fetcher's SearchError, or the parser's.
  boost::asio::awaitable<std::vector<SearchResult>> search(std::shared_ptr<const SearchQuery> query) const override {
    std::string url = parser_.build_url(*query);
    auto fetch = fetcher_->fetch(std::move(url));
    std::string page = co_await std::move(fetch);
    // The job owns what it reads: a query abandoned meanwhile is gone when it ends.
    auto parse = [parser = parser_, page = std::move(page)] {
      return parser.parse(page, runtime::blocking_job_token());
    };
    co_return co_await runtime::spawn_blocking(std::move(parse));
  }

  const P& parser() const { return parser_; }

 private:
  EngineConfig config_;
  std::shared_ptr<const PageFetcher> fetcher_;
  P parser_;
};

}  // namespace uruz::search
