// The encyclopedia engine: asks the encyclopedia's JSON search interface (ten hits
// a page) and makes each hit an article address, its title and its snippet as
// plain text, shaped as search/hit_text.hpp says. The service address is a setting: scheme and domain, with the
// language label put in front of the domain ("https://wikipedia.org" asks
// "https://en.wikipedia.org"). Keeps no state between queries; serves any number
// of them at once.
#pragma once

#include <string>

#include "search/engine.hpp"
#include "search/fetcher_http/http_fetcher.hpp"

namespace uruz::search {

inline constexpr const char* kWikipediaSite = "https://wikipedia.org";

class Wikipedia final : public Engine {
 public:
  // Over a new HttpFetcher's client; throws as HttpFetcher does.
  Wikipedia();
  // Over `fetcher`'s client, asking the service at `site` ("http://" or
  // "https://" and a domain, optionally with a port). Throws Error for another
  // kind of address.
  explicit Wikipedia(const HttpFetcher& fetcher, std::string site = kWikipediaSite);

  static Wikipedia with_http_fetcher(const HttpFetcher& fetcher) { return Wikipedia(fetcher); }

  const EngineConfig& config() const override { return config_; }

  // Fails with SearchError `Http` when the request fails (as http_get does: a
  // status outside 200..299 too) or the answer is not the service's search
  // answer. An answer without "query" has no hits.
  boost::asio::awaitable<std::vector<SearchResult>> search(std::shared_ptr<const SearchQuery> query) const override;

  // The request address for `query`.
  std::string request_url(const SearchQuery& query) const;
  // The address of the article titled `title`: spaces become "_", and "%", "?"
  // and "#" are percent-encoded so that they stay part of the title.
  std::string article_url(std::string_view title) const;

  const std::string& language() const { return language_; }

 private:
  EngineConfig config_;
  std::string language_ = "en";
  HttpTransport client_;
  std::string scheme_;  // "https://"
  std::string domain_;  // "wikipedia.org"
};

}  // namespace uruz::search
